// The indexed engine against the literal oracle on many random tables, each
// read through a view of a random layout: the same survivors and the same
// failure text for every connected crop row, step by step and, through the
// two passes of the survivor index, for the whole field at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <map>
#include <numeric>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/messages.hpp"
#include "literal_merge.hpp"
#include "merge/survivor_index.hpp"
#include "quiet_aborts.hpp"
#include "random_tables.hpp"
#include "tables.hpp"

namespace {

using namespace rowmerge;
using test::LaidOut;
using test::RandomCase;
using test::Rng;

struct Tally {
  std::map<std::string, std::size_t> outcomes;  // failure text, or "" for success
  std::size_t steps = 0;
  std::size_t survivors = 0;
  std::size_t two_pass_fields = 0;
  std::size_t layered_fields = 0;    // a base named twice or more
  std::size_t many_piece_fields = 0;
};

std::vector<literal::LiteralOutcome> oracle_steps(const RandomCase& c) {
  std::vector<literal::LiteralOutcome> steps;
  for (std::size_t id = 0; id < c.ccr.view().rows(); ++id)
    steps.push_back(literal::literal_merge_step(c.ccr.view(), c.pir.view(), c.info.view(), c.tolerance, id));
  return steps;
}

void compare_steps(const RandomCase& c, const std::vector<literal::LiteralOutcome>& oracle, Tally& tally,
                   std::uint64_t seed, std::size_t index) {
  const merge::MergeTables tables{c.ccr.view(), c.pir.view(), c.info.view(), c.tolerance};
  const merge::MergeIndexes indexes = merge::MergeIndexes::build(tables);
  // One id past the end, too: the step must refuse it like the oracle.
  for (std::size_t id = 0; id <= c.ccr.view().rows(); ++id) {
    const test::EngineOutcome engine = test::run_engine(tables, indexes, id);
    const literal::LiteralOutcome expected =
        id < oracle.size() ? oracle[id]
                           : literal::literal_merge_step(c.ccr.view(), c.pir.view(), c.info.view(), c.tolerance, id);
    ASSERT_EQ(engine.failure, expected.failure) << "seed " << seed << " case " << index << " id " << id;
    ASSERT_EQ(engine.survivors, std::vector<merge::PointIndex>(expected.survivors.begin(), expected.survivors.end()))
        << "seed " << seed << " case " << index << " id " << id;
    if (id == oracle.size()) continue;
    ++tally.outcomes[expected.failure];
    ++tally.steps;
    tally.survivors += expected.survivors.size();
  }
}

// The whole field through plans and the survivor index, pieces of at most
// `piece_rows` rows taken in reverse: the lowest failing row's text, or
// every block in row order.
void compare_two_passes(const RandomCase& c, const std::vector<literal::LiteralOutcome>& oracle, Tally& tally,
                        std::uint64_t seed, std::size_t index, std::size_t piece_rows) {
  const merge::MergeTables tables{c.ccr.view(), c.pir.view(), c.info.view(), c.tolerance};
  if (tables.points_in_rows.cols() < 4) return;
  const auto failing = std::find_if(oracle.begin(), oracle.end(), [](const auto& s) { return s.failed(); });
  const merge::RecordLookup records(tables.row_information);
  std::vector<merge::StepPlan> plans(oracle.size());
  std::string failure;
  for (std::size_t id = 0; id < plans.size() && failure.empty(); ++id) {
    try {
      plans[id] = merge::plan_step(tables, records, id);
    } catch (const Abort& a) {
      failure = a.message();
    }
  }
  ASSERT_EQ(failure, failing == oracle.end() ? "" : failing->failure) << "seed " << seed << " case " << index;
  if (!failure.empty()) return;
  std::optional<merge::SurvivorIndex> survivors =
      merge::SurvivorIndex::for_plans(tables.points_in_rows, plans, piece_rows);
  if (!survivors) return;  // a base crop row named too often
  ++tally.two_pass_fields;
  tally.layered_fields += survivors->layers() > 1;
  tally.many_piece_fields += survivors->pieces() > 2;
  using Mode = merge::SurvivorIndex::ScanMode;
  for (const Mode mode : {Mode::kAdaptive, Mode::kRuns, Mode::kBatches}) {
    const std::string where = "seed " + std::to_string(seed) + " case " + std::to_string(index) + " scan mode " +
                              std::to_string(static_cast<int>(mode));
    // A fresh index for every mode: a scan adds to what the piece holds.
    survivors = merge::SurvivorIndex::for_plans(tables.points_in_rows, plans, piece_rows);
    survivors->set_scan_mode(mode);
    for (std::size_t p = survivors->pieces(); p > 0; --p) survivors->scan(p - 1);
    Matrix out = Matrix::uninitialized(survivors->place(), tables.points_in_rows.cols());
    for (std::size_t p = survivors->pieces(); p > 0; --p) survivors->write(p - 1, out);

    std::size_t at = 0;
    // What the scan tells of each piece, from the oracle: the survivors in
    // table order, and whether their connected crop rows never fall.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> in_table_order;  // (row, connected crop row)
    for (std::uint32_t id = 0; id < oracle.size(); ++id) {
      for (const std::uint32_t r : oracle[id].survivors) {
        in_table_order.emplace_back(r, id);
        ASSERT_LT(at, out.rows()) << where;
        for (std::size_t col = 0; col < out.cols(); ++col) {
          const double want = tables.points_in_rows(r, col), got = out(at, col);
          ASSERT_EQ(std::memcmp(&want, &got, sizeof got), 0) << where << " row " << at;
        }
        ++at;
      }
    }
    EXPECT_EQ(at, out.rows()) << where;
    if (survivors->layers() != 1) continue;  // the summary serves one layer only
    std::sort(in_table_order.begin(), in_table_order.end());
    auto next = in_table_order.begin();
    for (std::size_t p = 0; p < survivors->pieces(); ++p) {
      merge::SurvivorIndex::Summary want;
      for (; next != in_table_order.end() && next->first < survivors->piece_end(p); ++next) {
        if (want.kept != 0 && next->second < want.last_row) want.ascending = false;
        if (want.kept == 0) want.first_row = next->second;
        want.last_row = next->second;
        ++want.kept;
      }
      const merge::SurvivorIndex::Summary& got = survivors->summary(p);
      ASSERT_EQ(got.kept, want.kept) << where << " piece " << p;
      if (want.kept == 0) continue;
      EXPECT_EQ(got.first_row, want.first_row) << where << " piece " << p;
      EXPECT_EQ(got.last_row, want.last_row) << where << " piece " << p;
      EXPECT_EQ(got.ascending, want.ascending) << where << " piece " << p;
    }
  }
}

void compare_case(const RandomCase& c, Tally& tally, std::uint64_t seed, std::size_t index,
                  std::size_t piece_rows = SIZE_MAX) {
  const std::vector<literal::LiteralOutcome> oracle = oracle_steps(c);
  ASSERT_NO_FATAL_FAILURE(compare_steps(c, oracle, tally, seed, index));
  ASSERT_NO_FATAL_FAILURE(compare_two_passes(c, oracle, tally, seed, index, piece_rows));
}

// Compares `count` cases of each seed, drawn by draw(rng, i) as a case and
// the most rows of a piece; stops at the first fatal failure.
template <class Draw>
Tally compare_cases(std::initializer_list<std::uint64_t> seeds, std::size_t count, Draw draw) {
  Tally tally;
  for (const std::uint64_t seed : seeds) {
    Rng rng(seed);
    for (std::size_t i = 0; i < count; ++i) {
      const auto [c, piece_rows] = draw(rng, i);
      compare_case(c, tally, seed, i, piece_rows);
      if (testing::Test::HasFatalFailure()) return tally;
    }
  }
  return tally;
}

TEST(MergeDifferential, SmallRandomTables) {
  test::QuietAborts quiet;
  Tally tally = compare_cases({1u, 2u, 3u, 4u}, 3000, [](Rng& rng, std::size_t i) {
    return std::pair{test::random_case(rng, 1, i % 3 == 0), SIZE_MAX};
  });
  // The generator must keep reaching every outcome, or the comparison proves
  // little.
  EXPECT_GT(tally.outcomes[""], tally.steps / 3);
  EXPECT_GT(tally.survivors, tally.outcomes[""]);
  EXPECT_GT(tally.two_pass_fields, 2000u) << tally.two_pass_fields;
  for (std::string_view text : {messages::kIndexOutOfBounds, messages::kNoneUnwrap, messages::kIncompatibleShapes}) {
    EXPECT_GT(tally.outcomes[std::string(text)], 200u) << text;
  }
}

// Larger tables make the hash tables grow and the groups interleave.
TEST(MergeDifferential, LargerRandomTables) {
  test::QuietAborts quiet;
  Tally tally = compare_cases({11u, 12u, 13u}, 20, [](Rng& rng, std::size_t i) {
    return std::pair{test::random_case(rng, 40, i % 2 == 0), SIZE_MAX};
  });
  EXPECT_GT(tally.survivors, tally.outcomes[""]);
  EXPECT_GT(tally.two_pass_fields, 5u) << tally.two_pass_fields;
}

// Pieces of a few rows each: a block's rows come from many pieces, each
// piece meets many blocks, and with bases named more than once a point goes
// to a block of every layer.
TEST(MergeDifferential, TinyPiecesAndBasesNamedSeveralTimes) {
  test::QuietAborts quiet;
  Tally tally = compare_cases({21u, 22u, 23u}, 1500, [](Rng& rng, std::size_t i) {
    // Every other case with distinct bases, the rest with bases drawn from
    // the records, so often named twice or more.
    RandomCase c = test::random_case(rng, 1 + i % 5, i % 2 == 0);
    return std::pair{std::move(c), 1 + rng.below(6)};
  });
  EXPECT_GT(tally.layered_fields, 100u) << tally.layered_fields;
  EXPECT_GT(tally.many_piece_fields, 1000u) << tally.many_piece_fields;
}

// `c` with its points' keys laid in runs, as tables stored crop row after
// crop row or tile by tile have them: stretches where a row mostly takes the
// keys of the row before it alternate with stretches where it seldom does,
// so that an adaptive scan goes from runs to batches and back, and batches
// meet runs that go on from the batch before.
RandomCase in_runs(const RandomCase& c, Rng& rng) {
  const MatrixView points = c.pir.view();
  Matrix pir = Matrix::uninitialized(points.rows(), points.cols());
  bool long_runs = rng.chance(50);
  for (std::size_t r = 0; r < points.rows(); ++r) {
    if (rng.chance(3)) long_runs = !long_runs;
    const bool repeat = r > 0 && rng.chance(long_runs ? 95 : 15);
    for (std::size_t col = 0; col < points.cols(); ++col)
      pir(r, col) = repeat && col < 2 ? pir(r - 1, col) : points(r, col);
  }
  return RandomCase{LaidOut(c.ccr.view(), c.ccr.layout()), LaidOut(pir, c.pir.layout()),
                    LaidOut(c.info.view(), c.info.layout()), c.tolerance, c.tame};
}

TEST(MergeDifferential, KeysInRunsOfEveryLength) {
  test::QuietAborts quiet;
  Tally tally = compare_cases({31u, 32u, 33u}, 500, [](Rng& rng, std::size_t i) {
    RandomCase c = in_runs(test::random_case(rng, 20 + i % 21, i % 3 != 0), rng);
    return std::pair{std::move(c), i % 4 == 0 ? SIZE_MAX : 16 + rng.below(200)};
  });
  EXPECT_GT(tally.two_pass_fields, 400u) << tally.two_pass_fields;
  EXPECT_GT(tally.many_piece_fields, 120u) << tally.many_piece_fields;
}

}  // namespace
