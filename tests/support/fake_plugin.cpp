// fake-plugin: a plug-in program that does what a scenario file tells it,
// for the tests of the engine's plug-in connection. It can answer well, late,
// wrongly or not at all, write on its standard error, leave descendants
// holding its pipes, and it logs what it received.
//
//   fake-plugin SCENARIO [LOG]
//
// SCENARIO holds one step a line (blank lines and lines starting with `#`
// are skipped); `{id}` in a written line stands for the id of the last
// request read:
//   read                   read one request line
//   handshake [OBJECT]     read one line and answer it with a valid handshake
//                          result, OBJECT merged into it (a null member removes)
//   answer TEXT            write TEXT and a line end
//   result JSON            write {"id":"{id}","result":JSON}
//   echo                   answer the last request with itself as the result
//   serve                  read and echo until the input ends, then exit 0
//   table OBJECT           answer by method until the input ends, then exit 0:
//                          OBJECT's `answers` maps a method to the response
//                          sent for it (its `result` or `error`), every string
//                          "{cursor}" in it a fresh cursor (c1, c2, ...); a
//                          method of OBJECT's `hold` list is held back (logged
//                          `held METHOD`) until an `end_command` answered with
//                          a result lands it (`landed METHOD`); OBJECT's
//                          `by_id` maps a method to the responses for the
//                          ids its `params.id` names, before `answers`; any
//                          other method is refused
//   relay OBJECT           start OBJECT's `command` (an argument list) and pass
//                          every request on to it and its answer back, until
//                          the input ends; then exit 0. A method of OBJECT's
//                          `answers` is answered from there instead (as in
//                          `table`), one of `late` (method to milliseconds)
//                          is passed on and answered that late, the result
//                          answered to a method of `patch` (method to
//                          object) has that object merged into it (a null
//                          member removes), and the Nth request of a method
//                          of `exit_on` (method to N) ends this program
//                          without being passed on
//   line SIZE              answer with a result line of exactly SIZE bytes,
//                          its line end included
//   unended SIZE           write SIZE bytes of `x` and no line end
//   endless                write `x` for ever
//   stderr TEXT            write TEXT and a line end on standard error
//   stderr-fill COUNT      write COUNT bytes on standard error, a line end
//                          after every 99 `e`s
//   stderr-hex HEX         write the bytes HEX spells on standard error
//   stderr-endless         keep writing on standard error from a thread
//   grandchild MODE MS     start a process that holds the pipes for MS
//                          milliseconds: in this process group (`group`) or
//                          in a session of its own (`escaped`)
//   orphan MS              start a process in a session of its own, on
//                          /dev/null, whose parent exits at once, so that it
//                          is handed to the engine; it exits after MS
//                          milliseconds
//   fds                    log `fd N` for each descriptor above 2 it holds,
//                          other than the log's
//   sleep MS
//   exit CODE
// LOG, when given, receives `env ENTRY` for each entry of the environment,
// `pid PID`, `grandchild PID`, `orphan PID` and `received LINE` for each line
// read.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

int log_fd = -1;
std::string last_id;
std::string last_line;

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) std::_Exit(3);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void log_line(const std::string& text) {
  if (log_fd >= 0) write_all(log_fd, text + "\n");
}

std::string with_id(std::string text) {
  for (std::size_t at = text.find("{id}"); at != std::string::npos; at = text.find("{id}", at)) {
    text.replace(at, 4, last_id);
    at += last_id.size();
  }
  return text;
}

// Reads one line; false at the end of the input.
bool read_request() {
  std::string line;
  if (!std::getline(std::cin, line)) return false;
  log_line("received " + line);
  last_line = line;
  last_id.clear();
  try {
    const auto request = nlohmann::json::parse(line);
    if (request.is_object() && request.contains("id") && request["id"].is_string()) {
      last_id = request["id"].get<std::string>();
    }
  } catch (const nlohmann::json::exception&) {
  }
  return true;
}

void answer(const std::string& text) {
  write_all(1, text + "\n");
}

nlohmann::json handshake_result() {
  return {
      {"protocol_version", 2},
      {"kind", "fake"},
      {"capabilities",
       {{"projects", "native"},
        {"orphan_tasks", "unsupported"},
        {"filter_by_label", "native"},
        {"filter_by_status", "native"},
        {"search_title", "native"},
        {"search_content", "unsupported"},
        {"task_dependencies", "forward-only"},
        {"project_dependencies", "forward-only"},
        {"max_page_size", 50}}},
      {"writes", "supported"},
  };
}

std::string hex_bytes(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

void start_grandchild(const std::string& mode, int ms) {
  const pid_t pid = ::fork();
  if (pid < 0) std::_Exit(4);
  if (pid == 0) {
    if (mode == "escaped") ::setsid();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    std::_Exit(0);
  }
  log_line("grandchild " + std::to_string(pid));
}

void start_orphan(int ms) {
  const pid_t parent = ::fork();
  if (parent < 0) std::_Exit(4);
  if (parent == 0) {
    const pid_t pid = ::fork();
    if (pid < 0) std::_Exit(4);
    if (pid == 0) {
      ::setsid();
      const int null = ::open("/dev/null", O_RDWR);
      for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      std::_Exit(0);
    }
    log_line("orphan " + std::to_string(pid));
    std::_Exit(0);
  }
  while (::waitpid(parent, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Every string "{cursor}" in `value` becomes the next fresh cursor.
void fill_cursors(nlohmann::json& value, int& cursors) {
  if (value.is_string() && value.get<std::string>() == "{cursor}") {
    value = "c" + std::to_string(++cursors);
  } else if (value.is_structured()) {
    for (auto& member : value) fill_cursors(member, cursors);
  }
}

void serve_table(const nlohmann::json& table) {
  const auto& answers = table.at("answers");
  const auto hold = table.value("hold", nlohmann::json::array());
  std::vector<std::string> held;
  int cursors = 0;
  while (read_request()) {
    const auto request = nlohmann::json::parse(last_line, nullptr, false);
    const std::string method =
        request.is_object() ? request.value("method", std::string()) : std::string();
    const auto by_id =
        table.value("by_id", nlohmann::json::object()).value(method, nlohmann::json());
    const auto id = request.is_object() ? request.value("/params/id"_json_pointer, nlohmann::json())
                                        : nlohmann::json();
    nlohmann::json response =
        by_id.is_object() && id.is_string() && by_id.contains(id.get<std::string>())
            ? by_id.at(id.get<std::string>())
        : answers.contains(method)
            ? answers.at(method)
            : nlohmann::json{
                  {"error",
                   {{"kind", "refused"}, {"message", "fake-plugin has no answer for " + method}}}};
    fill_cursors(response, cursors);
    if (std::find(hold.begin(), hold.end(), method) != hold.end()) {
      log_line("held " + method);
      held.push_back(method);
    }
    if (method == "end_command" && response.contains("result")) {
      for (const auto& write : held) log_line("landed " + write);
      held.clear();
    }
    response["id"] = last_id;
    answer(response.dump());
  }
  std::_Exit(0);
}

// Runs `argv` with piped standard input and output; its standard error is
// this program's.
struct Relayed {
  pid_t pid = -1;
  int to = -1;
  FILE* from = nullptr;
};

Relayed start_relayed(const std::vector<std::string>& argv) {
  int in[2];
  int out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) std::_Exit(6);
  const pid_t pid = ::fork();
  if (pid < 0) std::_Exit(6);
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[0]);
    ::close(in[1]);
    ::close(out[0]);
    ::close(out[1]);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execve(args[0], args.data(), environ);
    std::_Exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  return {pid, in[1], ::fdopen(out[0], "r")};
}

void serve_relay(const nlohmann::json& setup) {
  const auto answers = setup.value("answers", nlohmann::json::object());
  const auto late = setup.value("late", nlohmann::json::object());
  const auto exit_on = setup.value("exit_on", nlohmann::json::object());
  const auto patch = setup.value("patch", nlohmann::json::object());
  const Relayed child = start_relayed(setup.at("command").get<std::vector<std::string>>());
  std::map<std::string, int> seen;
  while (read_request()) {
    const auto request = nlohmann::json::parse(last_line, nullptr, false);
    const std::string method =
        request.is_object() ? request.value("method", std::string()) : std::string();
    const int count = ++seen[method];
    if (exit_on.contains(method) && count >= exit_on.at(method).get<int>()) std::_Exit(0);
    if (answers.contains(method)) {
      nlohmann::json response = answers.at(method);
      response["id"] = last_id;
      answer(response.dump());
      continue;
    }
    write_all(child.to, last_line + "\n");
    std::string line;
    for (int c = std::fgetc(child.from); c != EOF && c != '\n'; c = std::fgetc(child.from)) {
      line.push_back(static_cast<char>(c));
    }
    if (late.contains(method)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(late.at(method).get<int>()));
    }
    if (patch.contains(method)) {
      auto response = nlohmann::json::parse(line, nullptr, false);
      if (response.is_object() && response.contains("result")) {
        response["result"].merge_patch(patch.at(method));
        line = response.dump();
      }
    }
    answer(line);
  }
  ::close(child.to);
  while (::waitpid(child.pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  std::_Exit(0);
}

void run_step(const std::string& step, const std::string& argument) {
  if (step == "read") {
    read_request();
  } else if (step == "handshake") {
    read_request();
    auto result = handshake_result();
    if (!argument.empty()) result.merge_patch(nlohmann::json::parse(argument));
    answer(nlohmann::json{{"id", last_id}, {"result", result}}.dump());
  } else if (step == "answer") {
    answer(with_id(argument));
  } else if (step == "result") {
    answer(R"({"id":")" + last_id + R"(","result":)" + argument + "}");
  } else if (step == "echo") {
    answer(R"({"id":")" + last_id + R"(","result":)" + last_line + "}");
  } else if (step == "serve") {
    while (read_request()) answer(R"({"id":")" + last_id + R"(","result":)" + last_line + "}");
    std::_Exit(0);
  } else if (step == "table") {
    serve_table(nlohmann::json::parse(argument));
  } else if (step == "relay") {
    serve_relay(nlohmann::json::parse(argument));
  } else if (step == "line") {
    const std::string head = R"({"id":")" + last_id + R"(","result":")";
    const std::string tail = "\"}";
    const std::size_t size = std::stoul(argument);
    std::string line = head;
    line.append(size - head.size() - tail.size() - 1, 'x');
    answer(line + tail);
  } else if (step == "unended") {
    write_all(1, std::string(std::stoul(argument), 'x'));
  } else if (step == "endless") {
    const std::string chunk(65536, 'x');
    while (true) write_all(1, chunk);
  } else if (step == "stderr") {
    write_all(2, argument + "\n");
  } else if (step == "stderr-fill") {
    std::string bytes;
    for (std::size_t i = 0, count = std::stoul(argument); i < count; ++i) {
      bytes.push_back(i % 100 == 99 ? '\n' : 'e');
    }
    write_all(2, bytes);
  } else if (step == "stderr-hex") {
    write_all(2, hex_bytes(argument));
  } else if (step == "stderr-endless") {
    std::thread([] {
      const std::string chunk(4096, 'z');
      while (true) write_all(2, chunk + "\n");
    }).detach();
  } else if (step == "grandchild") {
    std::istringstream words(argument);
    std::string mode;
    int ms = 0;
    words >> mode >> ms;
    start_grandchild(mode, ms);
  } else if (step == "orphan") {
    start_orphan(std::stoi(argument));
  } else if (step == "fds") {
    DIR* fds = ::opendir("/proc/self/fd");
    if (fds == nullptr) std::_Exit(5);
    const int listing = ::dirfd(fds);
    while (const dirent* entry = ::readdir(fds)) {
      const std::string name = entry->d_name;
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const int fd = std::stoi(name);
      if (fd > 2 && fd != listing && fd != log_fd) log_line("fd " + name);
    }
    ::closedir(fds);
  } else if (step == "sleep") {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(argument)));
  } else if (step == "exit") {
    std::_Exit(std::stoi(argument));
  } else {
    std::fprintf(stderr, "fake-plugin: unknown step %s\n", step.c_str());
    std::_Exit(2);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: fake-plugin SCENARIO [LOG]\n");
    return 2;
  }
  if (argc > 2) log_fd = ::open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    log_line(std::string("env ") + *entry);
  }
  log_line("pid " + std::to_string(::getpid()));
  // Read whole before any step, so that no step sees its descriptor.
  std::vector<std::string> steps;
  {
    std::ifstream scenario(argv[1]);
    if (!scenario) {
      std::fprintf(stderr, "fake-plugin: cannot read %s\n", argv[1]);
      return 2;
    }
    for (std::string line; std::getline(scenario, line);) steps.push_back(line);
  }
  for (const std::string& line : steps) {
    if (line.empty() || line.starts_with('#')) continue;
    const auto space = line.find(' ');
    run_step(line.substr(0, space), space == std::string::npos ? "" : line.substr(space + 1));
  }
  return 0;
}
