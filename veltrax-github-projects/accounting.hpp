// The request log of a GitHub Projects source: one record per attempt sent
// to GitHub, GraphQL or REST, and the metering summary made of it. The log
// only grows while the source lives, so successive summaries never shrink.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "veltrax-plugin-api/metering.hpp"

namespace veltrax::github {

enum class RequestCall { graphql, rest };

// How an amount was found; `assumed` amounts are modelled, the rest measured.
enum class RequestBasis { counted, reported, assumed, refused };

struct RequestRecord {
  RequestCall call = RequestCall::graphql;
  std::uint64_t amount = 0;
  RequestBasis basis = RequestBasis::assumed;

  friend bool operator==(const RequestRecord&, const RequestRecord&) = default;
};

// Shared, by reference count, between the source and its senders.
class RequestLog {
 public:
  void record(RequestRecord record);
  std::vector<RequestRecord> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::vector<RequestRecord> records_;
};

void record_request(RequestLog& log, RequestRecord record);
std::vector<RequestRecord> request_log_snapshot(const RequestLog& log);

// `graphql` in `points`, then `rest` in `requests`; sums saturate.
std::vector<api::Metered> metering_budgets(std::span<const RequestRecord> records);

// Every attempt counted, with the two budgets.
api::Metering metering_of(const RequestLog& log);

}  // namespace veltrax::github
