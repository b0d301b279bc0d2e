/*
 * Keeps request records in a list guarded by a mutex and sums them into a GraphQL and a REST
 * budget. metering_of copies the list once and takes both the count and the sums from that copy,
 * so they agree even while senders go on recording.
 */
#include "veltrax-github-projects/accounting.hpp"

#include <limits>

namespace veltrax::github {

void RequestLog::record(RequestRecord record) {
  const std::lock_guard lock(mutex_);
  records_.push_back(record);
}

std::vector<RequestRecord> RequestLog::snapshot() const {
  const std::lock_guard lock(mutex_);
  return records_;
}

void record_request(RequestLog& log, RequestRecord record) {
  log.record(record);
}

std::vector<RequestRecord> request_log_snapshot(const RequestLog& log) {
  return log.snapshot();
}

namespace {

// Compares with the room left because a + b could wrap: if `a` is 2 below the maximum and `b` is
// 5, the maximum is returned.
std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - a;
  return b > room ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::vector<api::Metered> metering_budgets(std::span<const RequestRecord> records) {
  api::Metered graphql{"graphql", "points", 0, 0};
  api::Metered rest{"rest", "requests", 0, 0};
  for (const RequestRecord& record : records) {
    api::Metered& budget = record.call == RequestCall::graphql ? graphql : rest;
    std::uint64_t& sum = record.basis == RequestBasis::assumed ? budget.modelled : budget.measured;
    sum = saturating_sum(sum, record.amount);
  }
  return {graphql, rest};
}

api::Metering metering_of(const RequestLog& log) {
  const std::vector<RequestRecord> records = log.snapshot();
  return {records.size(), metering_budgets(records)};
}

}  // namespace veltrax::github
