// What the printers' tests share: standard output and standard error
// captured in memory, and a small task of source `w`.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "veltrax/render/output.hpp"

namespace veltrax::cli::render {

class Capture {
 public:
  Capture()
      : out_file_(open_memstream(&out_data_, &out_size_)),
        err_file_(open_memstream(&err_data_, &err_size_)) {}
  ~Capture() {
    std::fclose(out_file_);
    std::fclose(err_file_);
    std::free(out_data_);
    std::free(err_data_);
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  Console console() const { return Console{out_file_, err_file_, false, false}; }
  std::string out() {
    std::fflush(out_file_);
    return std::string(out_data_, out_size_);
  }
  std::string err() {
    std::fflush(err_file_);
    return std::string(err_data_, err_size_);
  }

 private:
  char* out_data_ = nullptr;
  std::size_t out_size_ = 0;
  char* err_data_ = nullptr;
  std::size_t err_size_ = 0;
  std::FILE* out_file_;
  std::FILE* err_file_;
};

// A `todo` task of source `w`.
inline core::Qualified<api::Task> task(std::string native, std::string title) {
  api::Task t;
  t.id = native;
  t.title = std::move(title);
  t.status = {api::StatusCategory::todo, "Todo"};
  return {{"w", native}, t};
}

}  // namespace veltrax::cli::render
