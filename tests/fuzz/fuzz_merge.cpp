// libFuzzer entry: every connected crop row of a decoded field is merged by
// the indexed engine and by the literal step, which must agree exactly
// (survivors or failure text); then the whole field goes through the parallel
// driver on a small pool (through the survivor index where no base crop row
// is named more than four times: in one pass for points in order, in two
// otherwise; step by step where one is named more often), which must give the
// literal blocks (in row order on one thread or through the survivor index,
// in some order otherwise) or the lowest failing row's text.  Last, the
// survivor index alone with pieces of 1 to 8 rows, so that the small fields
// of a fuzzer still spread blocks over many pieces and pieces over many
// blocks, in every layer.  Every table is read in place through a view of
// its layout.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/abort.hpp"
#include "driver/driver.hpp"
#include "field_decoder.hpp"
#include "literal_merge.hpp"
#include "merge/indexes.hpp"
#include "merge/merge_step.hpp"
#include "merge/survivor_index.hpp"
#include "quiet_aborts.hpp"

namespace {

using rowmerge::Matrix;
using rowmerge::fuzz::FuzzField;

[[noreturn]] void mismatch(const char* what, std::size_t id, const std::string& expected, const std::string& got) {
  std::fprintf(stderr, "MISMATCH (%s) at connected crop row %zu\n  literal: %s\n  got:     %s\n", what, id,
               expected.c_str(), got.c_str());
  std::abort();
}

std::string describe(const std::vector<std::uint32_t>& rows) {
  std::string s = "[";
  for (const std::uint32_t r : rows) s += std::to_string(r) + " ";
  return s + "]";
}

// A row of `points` as raw bytes: output rows are bit-exact copies.
std::string row_bytes(const rowmerge::MatrixView& m, std::size_t r) {
  std::string bytes(m.cols() * sizeof(double), '\0');
  for (std::size_t c = 0; c < m.cols(); ++c) {
    const double v = m(r, c);
    std::memcpy(bytes.data() + c * sizeof(double), &v, sizeof v);
  }
  return bytes;
}

// Whether the driver takes the survivor index for `f`: at least 4 columns of
// points, every plan made, and no base named by more than
// SurvivorIndex::kMaxLayers connected crop rows.  Nothing when a plan fails.
std::optional<std::vector<rowmerge::merge::StepPlan>> plans_of(
    const rowmerge::merge::MergeTables& tables, const std::vector<rowmerge::literal::LiteralOutcome>& steps) {
  if (tables.points_in_rows.cols() < 4) return std::nullopt;
  if (std::any_of(steps.begin(), steps.end(), [](const auto& s) { return s.failed(); })) return std::nullopt;
  const rowmerge::merge::RecordLookup records(tables.row_information);
  std::vector<rowmerge::merge::StepPlan> plans;
  for (std::size_t id = 0; id < steps.size(); ++id) plans.push_back(rowmerge::merge::plan_step(tables, records, id));
  return plans;
}

// The survivor index alone, pieces of `piece_rows` rows scanned (in `mode`)
// and written in reverse: the literal blocks in row order.  Returns whether
// it applied.
bool check_survivor_index(const rowmerge::merge::MergeTables& tables,
                          const std::vector<rowmerge::merge::StepPlan>& plans,
                          const std::vector<std::string>& expected, std::size_t piece_rows,
                          rowmerge::merge::SurvivorIndex::ScanMode mode) {
  std::optional<rowmerge::merge::SurvivorIndex> index =
      rowmerge::merge::SurvivorIndex::for_plans(tables.points_in_rows, plans, piece_rows);
  if (!index) return false;
  index->set_scan_mode(mode);
  for (std::size_t p = index->pieces(); p > 0; --p) index->scan(p - 1);
  Matrix out = Matrix::uninitialized(index->place(), tables.points_in_rows.cols());
  for (std::size_t p = index->pieces(); p > 0; --p) index->write(p - 1, out);
  if (out.rows() != expected.size())
    mismatch("survivor index rows", 0, std::to_string(expected.size()), std::to_string(out.rows()));
  for (std::size_t r = 0; r < out.rows(); ++r)
    if (row_bytes(out, r) != expected[r]) mismatch("survivor index row", r, "the literal row", "another");
  return true;
}

// `expected`: the literal rows in row order.
void check_driver(const FuzzField& f, const std::vector<rowmerge::literal::LiteralOutcome>& steps,
                  std::vector<std::string> expected, bool in_row_order) {
  const auto failing = std::find_if(steps.begin(), steps.end(), [](const auto& s) { return s.failed(); });

  try {
    const Matrix out = rowmerge::driver::multithreaded_merging(f.connected_crop_rows.view(), f.points_in_rows.view(),
                                                       f.row_information.view(), f.tolerance, f.num_threads);
    if (failing != steps.end())
      mismatch("driver succeeded", static_cast<std::size_t>(failing - steps.begin()), failing->failure, "no failure");
    if (out.cols() != f.points_in_rows.view().cols() || out.rows() != expected.size())
      mismatch("driver output shape", 0, std::to_string(expected.size()) + " rows",
               std::to_string(out.rows()) + " x " + std::to_string(out.cols()));
    std::vector<std::string> got;
    for (std::size_t r = 0; r < out.rows(); ++r) got.push_back(row_bytes(out, r));
    if (f.num_threads > 1 && !in_row_order) {
      std::sort(expected.begin(), expected.end());
      std::sort(got.begin(), got.end());
    }
    if (got != expected) mismatch("driver rows", 0, std::to_string(f.num_threads) + " threads", "other rows");
  } catch (const rowmerge::Abort& a) {
    if (failing == steps.end()) mismatch("driver failed", 0, "success", a.message());
    if (a.message() != failing->failure)
      mismatch("driver failure", static_cast<std::size_t>(failing - steps.begin()), failing->failure, a.message());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static const rowmerge::test::QuietAborts QUIET;  // failures are expected by the thousand
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const FuzzField f = rowmerge::fuzz::decode_field(data, size);
  const rowmerge::merge::MergeTables tables{f.connected_crop_rows.view(), f.points_in_rows.view(),
                                            f.row_information.view(), f.tolerance};
  const rowmerge::merge::MergeIndexes indexes = rowmerge::merge::MergeIndexes::build(tables);

  std::vector<rowmerge::literal::LiteralOutcome> steps;
  std::vector<rowmerge::merge::PointIndex> survivors;
  for (std::size_t id = 0; id < tables.connected_crop_rows.rows(); ++id) {
    steps.push_back(rowmerge::literal::literal_merge_step(tables.connected_crop_rows, tables.points_in_rows,
                                                          tables.row_information, f.tolerance, id));
    const auto& expected = steps.back();
    std::string failure;
    try {
      rowmerge::merge::merge_step(tables, indexes, id, survivors);
    } catch (const rowmerge::Abort& a) {
      failure = a.message();
    }
    if (failure != expected.failure) mismatch("failure text", id, expected.failure, failure);
    if (!failure.empty()) continue;
    const std::vector<std::uint32_t> got(survivors.begin(), survivors.end());
    if (got != expected.survivors) mismatch("survivors", id, describe(expected.survivors), describe(got));
  }
  std::vector<std::string> expected;
  for (const auto& s : steps)
    for (const std::uint32_t r : s.survivors) expected.push_back(row_bytes(tables.points_in_rows, r));
  const auto plans = plans_of(tables, steps);
  using Mode = rowmerge::merge::SurvivorIndex::ScanMode;
  constexpr Mode kModes[] = {Mode::kAdaptive, Mode::kRuns, Mode::kBatches};
  const bool indexed = plans && check_survivor_index(tables, *plans, expected, 1 + size % 8, kModes[size / 8 % 3]);
  check_driver(f, steps, std::move(expected), indexed);
  return 0;
}
