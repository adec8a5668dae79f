// The whole merge of a field: the driver against the literal step, on pools
// of several sizes, with failures placed at random rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/interrupted.hpp"
#include "driver/driver.hpp"
#include "field.hpp"
#include "literal_merge.hpp"
#include "quiet_aborts.hpp"
#include "random_tables.hpp"
#include "tables.hpp"

namespace {

using rowmerge::Matrix;
using Row = std::vector<double>;

using rowmerge::test::Field;

// A small field of `rows` crop rows of `segments` segments each (see
// field.hpp); points shuffled over the table unless `in_order` asks for them
// crop row after crop row.
Field make_field(std::uint32_t seed, std::size_t rows, std::size_t segments, std::size_t points_per_segment,
                 bool in_order = false) {
  return rowmerge::test::generate_field({.crop_rows = rows,
                                         .segments_per_row = segments,
                                         .points_per_segment = points_per_segment,
                                         .seed = seed,
                                         .shuffle_points = !in_order});
}

Row row_of(const Matrix& m, std::size_t r) {
  Row out(m.cols());
  for (std::size_t c = 0; c < m.cols(); ++c) out[c] = m(r, c);
  return out;
}

std::vector<std::vector<Row>> literal_blocks(const Field& f, double tolerance) {
  std::vector<std::vector<Row>> blocks;
  for (std::size_t id = 0; id < f.connected.rows(); ++id) {
    auto outcome = rowmerge::literal::literal_merge_step(f.connected, f.points, f.records, tolerance, id);
    EXPECT_FALSE(outcome.failed()) << outcome.failure;
    std::vector<Row> block;
    for (auto r : outcome.survivors) block.push_back(row_of(f.points, r));
    blocks.push_back(std::move(block));
  }
  return blocks;
}

// True when `out` is the non-empty `blocks` laid end to end in some order,
// each whole and used once.
bool is_permutation_of_blocks(const Matrix& out, const std::vector<std::vector<Row>>& blocks) {
  std::vector<std::size_t> pending;
  for (std::size_t i = 0; i < blocks.size(); ++i)
    if (!blocks[i].empty()) pending.push_back(i);
  std::vector<bool> used(blocks.size(), false);
  auto fits = [&](std::size_t at, const std::vector<Row>& b) {
    if (at + b.size() > out.rows()) return false;
    for (std::size_t k = 0; k < b.size(); ++k)
      if (row_of(out, at + k) != b[k]) return false;
    return true;
  };
  // Depth-first: blocks with equal prefixes may need a second choice.
  auto search = [&](auto&& self, std::size_t at, std::size_t placed) -> bool {
    if (placed == pending.size()) return at == out.rows();
    for (std::size_t i : pending) {
      if (used[i] || !fits(at, blocks[i])) continue;
      used[i] = true;
      if (self(self, at + blocks[i].size(), placed + 1)) return true;
      used[i] = false;
    }
    return false;
  };
  return search(search, 0, 0);
}

// `out` is `blocks` laid end to end in their order.
void expect_blocks_in_order(const Matrix& out, const std::vector<std::vector<Row>>& blocks) {
  std::size_t at = 0;
  for (const auto& b : blocks)
    for (const Row& r : b) {
      ASSERT_LT(at, out.rows());
      EXPECT_EQ(row_of(out, at++), r);
    }
  EXPECT_EQ(at, out.rows());
}

TEST(Driver, OneThreadGivesTheBlocksInRowOrder) {
  const Field f = make_field(1, 4, 5, 40);
  const auto blocks = literal_blocks(f, 0.05);
  const Matrix out = rowmerge::driver::multithreaded_merging(f.connected, f.points, f.records, 0.05, 1);
  ASSERT_EQ(out.cols(), 5u);
  expect_blocks_in_order(out, blocks);
  EXPECT_LT(out.rows(), f.points.rows());  // the overlaps were really dropped
}

TEST(Driver, AnyThreadCountGivesTheSameBlocks) {
  for (std::uint32_t threads : {2u, 3u, 8u, 0u}) {
    const Field f = make_field(threads + 7, 6, 6, 30);
    const auto blocks = literal_blocks(f, 0.02);
    const Matrix out = rowmerge::driver::multithreaded_merging(f.connected, f.points, f.records, 0.02, threads);
    EXPECT_TRUE(is_permutation_of_blocks(out, blocks)) << "threads " << threads;
  }
}

// A base crop row named by two connected rows gives its points twice, so
// the output can outgrow the points table; still the blocks come in row
// order on any pool.
TEST(Driver, BasesNamedTwiceComeOutTwice) {
  Field f = make_field(5, 3, 4, 25);
  Matrix twice = Matrix::uninitialized(f.connected.rows() + 3, f.connected.cols());
  for (std::size_t r = 0; r < twice.rows(); ++r)
    for (std::size_t c = 0; c < twice.cols(); ++c) twice(r, c) = f.connected(r % f.connected.rows(), c);
  f.connected = std::move(twice);
  const auto blocks = literal_blocks(f, 0.05);
  const Matrix out = rowmerge::driver::multithreaded_merging(f.connected, f.points, f.records, 0.05, 1);
  expect_blocks_in_order(out, blocks);
  const Matrix out2 = rowmerge::driver::multithreaded_merging(f.connected, f.points, f.records, 0.05, 2);
  expect_blocks_in_order(out2, blocks);
}

TEST(Driver, EmptyResultsKeepThePointsColumns) {
  const Field f = make_field(3, 2, 2, 10);
  const Matrix none = Matrix::uninitialized(0, 11);
  const Matrix out = rowmerge::driver::multithreaded_merging(none, f.points, f.records, 0.1, 2);
  EXPECT_EQ(out.rows(), 0u);
  EXPECT_EQ(out.cols(), 5u);

  // Every point NaN: every step runs and keeps nothing.
  Matrix nan_points = Matrix::uninitialized(f.points.rows(), 7);
  for (std::size_t r = 0; r < nan_points.rows(); ++r)
    for (std::size_t c = 0; c < 7; ++c) nan_points(r, c) = c < 2 ? f.points(r, c) : rowmerge::test::kNaN;
  const Matrix out2 = rowmerge::driver::multithreaded_merging(f.connected, nan_points, f.records, 0.1, 2);
  EXPECT_EQ(out2.rows(), 0u);
  EXPECT_EQ(out2.cols(), 7u);
}

// Breaks the rows `bad` by pointing their base key at a crop row that has no
// record; the call must fail with the lowest one's message.
TEST(Driver, TheLowestFailingRowWinsOnEveryPoolSize) {
  rowmerge::test::QuietAborts quiet;
  std::mt19937 rng(11);
  for (int round = 0; round < 40; ++round) {
    Field f = make_field(static_cast<std::uint32_t>(round), 5, 8, 12);
    const std::size_t n = f.connected.rows();
    std::uniform_int_distribution<std::size_t> pick(0, n - 1);
    const std::size_t low = pick(rng), other = pick(rng);
    // The lowest failing row fails one way, the higher one another way.
    const std::size_t first = std::min(low, other), second = std::max(low, other);
    f.connected(first, 1) = 999.0;                      // no record: Option::unwrap
    if (second != first) f.connected(second, 3) = 0.5;  // linked key without record, same text
    if (second != first) f.connected(second, 4) = rowmerge::test::kNaN;
    const std::uint32_t threads = 1 + static_cast<std::uint32_t>(round % 8);
    try {
      (void)rowmerge::driver::multithreaded_merging(f.connected, f.points, f.records, 0.05, threads);
      FAIL() << "no failure, round " << round;
    } catch (const rowmerge::Abort& e) {
      EXPECT_EQ(e.message(), "called `Option::unwrap()` on a `None` value");
    }
    // A failure of another kind on a higher row never wins: a 5-column table
    // where only the higher row has a link pair, so it runs out of columns.
    Matrix narrow = Matrix::uninitialized(f.connected.rows(), 5);
    for (std::size_t r = 0; r < narrow.rows(); ++r) {
      for (std::size_t c = 0; c < 3; ++c) narrow(r, c) = f.connected(r, c);
      narrow(r, 3) = rowmerge::test::kNaN;
      narrow(r, 4) = rowmerge::test::kNaN;
    }
    narrow(second, 3) = f.records(0, 0);
    narrow(second, 4) = f.records(0, 4);
    auto expect_failure = [&](const Matrix& connected, const char* text) {
      try {
        (void)rowmerge::driver::multithreaded_merging(connected, f.points, f.records, 0.05, threads);
        ADD_FAILURE() << "no failure, round " << round;
      } catch (const rowmerge::Abort& e) {
        EXPECT_EQ(e.message(), text) << "round " << round << " rows " << first << ", " << second;
      }
    };
    expect_failure(narrow, "called `Option::unwrap()` on a `None` value");
    narrow(first, 1) = f.records(first, 0);  // record `first` belongs to row `first`
    // Only the higher row is broken now.
    if (first != second) expect_failure(narrow, "ndarray: index out of bounds");
  }
}

TEST(Driver, RepeatedCallsWithChangingThreadCounts) {
  const Field f = make_field(5, 3, 4, 20);
  const auto blocks = literal_blocks(f, 0.05);
  for (int i = 0; i < 30; ++i) {
    const std::uint32_t threads = static_cast<std::uint32_t>(i % 5);
    const Matrix out = rowmerge::driver::multithreaded_merging(f.connected, f.points, f.records, 0.05, threads);
    EXPECT_TRUE(is_permutation_of_blocks(out, blocks)) << "call " << i;
  }
}

// Many merges from several outside threads at once, half of them failing;
// run under ThreadSanitizer too.
TEST(Driver, ConcurrentCallsWithFailuresStayConsistent) {
  rowmerge::test::QuietAborts quiet;
  const Field f = make_field(9, 4, 6, 15);
  const auto blocks = literal_blocks(f, 0.05);
  Matrix broken = Matrix::uninitialized(f.connected.rows(), 11);
  for (std::size_t r = 0; r < broken.rows(); ++r)
    for (std::size_t c = 0; c < 11; ++c) broken(r, c) = f.connected(r, c);
  broken(broken.rows() - 1, 2) = 777.0;
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        const std::uint32_t threads = 2 + static_cast<std::uint32_t>((t + i) % 7);
        if (i % 2 == 0) {
          const Matrix out = rowmerge::driver::multithreaded_merging(f.connected, f.points, f.records, 0.05, threads);
          if (!is_permutation_of_blocks(out, blocks)) wrong.fetch_add(1, std::memory_order_relaxed);
        } else {
          try {
            (void)rowmerge::driver::multithreaded_merging(broken, f.points, f.records, 0.05, threads);
            wrong.fetch_add(1, std::memory_order_relaxed);
          } catch (const rowmerge::Abort& e) {
            if (e.message() != "called `Option::unwrap()` on a `None` value") wrong.fetch_add(1, std::memory_order_relaxed);
          }
        }
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace

namespace {

using rowmerge::test::LaidOut;
using rowmerge::test::Layout;

// Rows of `out` as raw bytes, in order: output rows are bit-exact copies.
std::vector<std::string> row_bytes(const Matrix& out) {
  std::vector<std::string> rows;
  for (std::size_t r = 0; r < out.rows(); ++r) {
    std::string bytes(out.cols() * sizeof(double), '\0');
    for (std::size_t c = 0; c < out.cols(); ++c) {
      const double v = out(r, c);
      std::memcpy(bytes.data() + c * sizeof(double), &v, sizeof v);
    }
    rows.push_back(std::move(bytes));
  }
  return rows;
}

// Random fields of every shape, each table in a random layout (a base crop
// row named many times through a repeated row included), on pools of 1 to 3
// threads: the lowest failing row's text, or the literal rows (in row order
// on one thread, as a multiset otherwise).
TEST(Driver, RandomFieldsInEveryLayoutGiveTheLiteralRows) {
  rowmerge::test::QuietAborts quiet;
  rowmerge::test::Rng rng(23);
  std::size_t merged = 0;
  for (std::size_t i = 0; i < 600; ++i) {
    const rowmerge::test::RandomCase c = rowmerge::test::random_case(rng, 1 + i % 7, i % 3 != 0);
    const auto& ccr = c.ccr.view();
    const auto& pir = c.pir.view();
    const auto& info = c.info.view();
    std::string failure;
    std::vector<std::string> expected;
    for (std::size_t id = 0; id < ccr.rows() && failure.empty(); ++id) {
      const auto step = rowmerge::literal::literal_merge_step(ccr, pir, info, c.tolerance, id);
      failure = step.failure;
      for (const auto r : step.survivors) {
        Matrix row = Matrix::uninitialized(1, pir.cols());
        for (std::size_t col = 0; col < pir.cols(); ++col) row(0, col) = pir(r, col);
        expected.push_back(row_bytes(row)[0]);
      }
    }
    const std::uint32_t threads = 1 + static_cast<std::uint32_t>(i % 3);
    try {
      const Matrix out = rowmerge::driver::multithreaded_merging(ccr, pir, info, c.tolerance, threads);
      ASSERT_EQ(failure, "") << "case " << i;
      ASSERT_EQ(out.cols(), pir.cols()) << "case " << i;
      std::vector<std::string> got = row_bytes(out);
      if (threads > 1) {
        std::sort(got.begin(), got.end());
        std::sort(expected.begin(), expected.end());
      }
      ASSERT_EQ(got, expected) << "case " << i << ", " << threads << " threads";
      ++merged;
    } catch (const rowmerge::Abort& a) {
      ASSERT_EQ(a.message(), failure) << "case " << i;
    }
  }
  EXPECT_GT(merged, 150u);
}

// A field large enough for many pieces of the points, on 2 threads, with the
// points in each layout: the rows of the row-major merge.
TEST(Driver, LargePointTablesInEveryLayoutGiveTheSameRows) {
  const Field f = make_field(17, 30, 5, 1200);  // 180,000 points of 5 columns
  const auto blocks = literal_blocks(f, 0.05);
  for (const Layout layout : rowmerge::test::kLayouts) {
    if (layout == Layout::kRepeatedRow || layout == Layout::kRepeatedColumn) continue;  // a different table
    const LaidOut points(f.points, layout);
    const Matrix out = rowmerge::driver::multithreaded_merging(f.connected, points.view(), f.records, 0.05, 2);
    EXPECT_TRUE(is_permutation_of_blocks(out, blocks)) << static_cast<int>(layout);
  }
  // Every point the same: the repeated row, named by every connected row of
  // its crop row's key.
  const LaidOut same(f.points, Layout::kRepeatedRow);
  const Matrix out = rowmerge::driver::multithreaded_merging(f.connected, same.view(), f.records, 0.05, 2);
  std::size_t expected = 0;
  for (std::size_t id = 0; id < f.connected.rows(); ++id)
    expected += rowmerge::literal::literal_merge_step(f.connected, same.view(), f.records, 0.05, id).survivors.size();
  EXPECT_EQ(out.rows(), expected);
}

// Points stored crop row after crop row, as the connected crop rows list
// them, are written as they are scanned; a table that leaves that order
// late, after many pieces were written so, is written again in its places.
// Either way the output is the blocks in connected row order, on any pool.
TEST(Driver, TablesInOrderAndTablesThatLeaveItLateGiveTheBlocksInOrder) {
  Field f = make_field(5, 12, 25, 1000, true);  // 300,000 points of 5 columns
  const auto in_order = literal_blocks(f, 0.05);
  // The table's first point moved to its end: the first block still comes
  // first in the output, that point now last in it.
  Field late = make_field(5, 12, 25, 1000, true);
  const std::size_t n = late.points.rows();
  for (std::size_t c = 0; c < late.points.cols(); ++c) {
    for (std::size_t r = 0; r + 1 < n; ++r) std::swap(late.points(r, c), late.points(r + 1, c));
  }
  const auto moved = literal_blocks(late, 0.05);
  ASSERT_EQ(moved.front().back(), in_order.front().front());
  // Crop rows of exactly one piece each (32768 rows of 5 columns), the first
  // two stored the other way round: every piece is in order within itself,
  // and the order falls between the first two.
  Field swapped = make_field(6, 1, 8, 32768, true);
  for (std::size_t r = 0; r < 32768; ++r)
    for (std::size_t c = 0; c < swapped.points.cols(); ++c)
      std::swap(swapped.points(r, c), swapped.points(r + 32768, c));
  const auto swapped_blocks = literal_blocks(swapped, 0.05);
  // No links: every point survives, whole pieces at a time.
  Field unlinked = make_field(5, 12, 25, 1000, true);
  for (std::size_t r = 0; r < unlinked.connected.rows(); ++r)
    for (std::size_t c = 3; c < 11; ++c) unlinked.connected(r, c) = rowmerge::test::kNaN;
  const auto all_points = literal_blocks(unlinked, 0.05);
  for (const std::uint32_t threads : {1u, 2u, 3u}) {
    for (const Layout layout : {Layout::kRowMajor, Layout::kColumnMajor, Layout::kReversed}) {
      const LaidOut points(f.points, layout), late_points(late.points, layout);
      expect_blocks_in_order(rowmerge::driver::multithreaded_merging(f.connected, points.view(), f.records, 0.05, threads),
                             in_order);
      expect_blocks_in_order(
          rowmerge::driver::multithreaded_merging(late.connected, late_points.view(), late.records, 0.05, threads), moved);
      expect_blocks_in_order(
          rowmerge::driver::multithreaded_merging(unlinked.connected, points.view(), unlinked.records, 0.05, threads),
          all_points);
      const LaidOut swapped_points(swapped.points, layout);
      expect_blocks_in_order(
          rowmerge::driver::multithreaded_merging(swapped.connected, swapped_points.view(), swapped.records, 0.05, threads),
          swapped_blocks);
    }
  }
}

// Points stored crop row after crop row but in no order along their
// segment, as many detectors list them: a crop row's survivors alternate
// with dropped points.  Tables of 4 to 9 columns, over several pieces, give
// the blocks in order with every column of every survivor, whatever their
// layout.
TEST(Driver, SurvivorsBetweenDroppedPointsKeepEveryColumn) {
  constexpr std::size_t kPerSegment = 3000;
  for (std::size_t width = 4; width <= 9; ++width) {
    Field f = make_field(static_cast<std::uint32_t>(40 + width), 6, 5, kPerSegment, true);  // 90,000 points
    std::mt19937_64 rng(width);
    std::vector<std::size_t> order(f.points.rows());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    for (std::size_t first = 0; first < order.size(); first += kPerSegment)
      std::shuffle(order.begin() + static_cast<std::ptrdiff_t>(first),
                   order.begin() + static_cast<std::ptrdiff_t>(first + kPerSegment), rng);
    Matrix points = Matrix::uninitialized(f.points.rows(), width);
    for (std::size_t r = 0; r < order.size(); ++r)
      for (std::size_t c = 0; c < width; ++c)
        points(r, c) = c < 4 ? f.points(order[r], c) : f.points(order[r], 4) * static_cast<double>(c) + 0.5;
    f.points = std::move(points);
    const auto blocks = literal_blocks(f, 0.05);
    std::size_t survivors = 0;
    for (const auto& b : blocks) survivors += b.size();
    ASSERT_LT(survivors, f.points.rows() * 9 / 10) << "too few points dropped to test anything";
    for (const Layout layout : {Layout::kRowMajor, Layout::kColumnMajor, Layout::kReversed}) {
      const LaidOut laid_out(f.points, layout);
      for (const std::uint32_t threads : {1u, 2u, 3u})
        expect_blocks_in_order(
            rowmerge::driver::multithreaded_merging(f.connected, laid_out.view(), f.records, 0.05, threads), blocks);
    }
  }
}

}  // namespace

namespace {

using rowmerge::test::LaidOut;
using rowmerge::test::Layout;

// The orders points reach the merge in.
enum class Order { kRows, kTiles, kShuffled, kTwice };

// `f` (made crop row after crop row) with its points in `order` and
// `width` columns (the field's own first, then values made from them).
// Tiles are 7 by 7 units, row after row of tiles, each tile's points in
// their order: the crop rows (3 units apart) of a tile interleave with those
// of the tiles beside it.  `kTwice` is tile order with every connected crop
// row listed twice, one after the other.
Field in_order_of(Field f, Order order, std::size_t width, std::uint64_t seed) {
  const std::size_t n = f.points.rows();
  std::vector<std::size_t> at(n);
  for (std::size_t i = 0; i < n; ++i) at[i] = i;
  if (order == Order::kShuffled) {
    std::mt19937_64 rng(seed);
    std::shuffle(at.begin(), at.end(), rng);
  } else if (order != Order::kRows) {
    const auto tile = [&](std::size_t r) {
      return std::pair{std::floor(f.points(r, 3) / 7.0), std::floor((f.points(r, 2) + 2.0) / 7.0)};
    };
    std::stable_sort(at.begin(), at.end(), [&](std::size_t a, std::size_t b) { return tile(a) < tile(b); });
  }
  Matrix points = Matrix::uninitialized(n, width);
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t c = 0; c < width; ++c)
      points(r, c) = c < f.points.cols() ? f.points(at[r], c) : f.points(at[r], 4) * static_cast<double>(c) + 0.5;
  f.points = std::move(points);
  if (order == Order::kTwice) {
    Matrix twice = Matrix::uninitialized(2 * f.connected.rows(), f.connected.cols());
    for (std::size_t r = 0; r < twice.rows(); ++r)
      for (std::size_t c = 0; c < twice.cols(); ++c) twice(r, c) = f.connected(r / 2, c);
    f.connected = std::move(twice);
  }
  return f;
}

// Every order, width and layout, on one thread and on two, over many
// pieces: exactly the literal blocks in connected row order, each block's
// rows in table order.
TEST(Driver, EveryOrderWidthAndLayoutGivesTheBlocksInOrder) {
  for (const Order order : {Order::kRows, Order::kTiles, Order::kShuffled, Order::kTwice}) {
    for (const std::size_t width : {4u, 7u, 12u, 16u, 17u, 21u}) {
      // 8 crop rows of 5 segments, 80,000 points: two pieces and more.
      const Field f = in_order_of(make_field(static_cast<std::uint32_t>(width), 8, 5, 2000, true), order, width,
                                  static_cast<std::uint64_t>(order) * 100 + width);
      const auto blocks = literal_blocks(f, 0.05);
      std::size_t survivors = 0;
      for (const auto& b : blocks) survivors += b.size();
      ASSERT_LT(survivors, f.points.rows() * (order == Order::kTwice ? 2 : 1) * 19 / 20)
          << "too few points dropped to test anything";
      for (const Layout layout : {Layout::kRowMajor, Layout::kColumnMajor, Layout::kReversed, Layout::kStrided}) {
        const LaidOut points(f.points, layout);
        for (const std::uint32_t threads : {1u, 2u}) {
          SCOPED_TRACE(testing::Message() << "order " << static_cast<int>(order) << ", width " << width
                                          << ", layout " << static_cast<int>(layout) << ", threads " << threads);
          expect_blocks_in_order(
              rowmerge::driver::multithreaded_merging(f.connected, points.view(), f.records, 0.05, threads), blocks);
        }
      }
    }
  }
}

// Bases named up to four times go through the survivor index, five times
// the other way: both give every block, the first in row order.
TEST(Driver, BasesNamedManyTimesGiveEveryBlock) {
  for (const std::size_t times : {3u, 4u, 5u}) {
    Field many = in_order_of(make_field(3, 4, 4, 500, true), Order::kTiles, 6, 1);
    Matrix connected = Matrix::uninitialized(times * many.connected.rows(), many.connected.cols());
    for (std::size_t r = 0; r < connected.rows(); ++r)
      for (std::size_t c = 0; c < connected.cols(); ++c) connected(r, c) = many.connected(r % many.connected.rows(), c);
    many.connected = std::move(connected);
    const auto blocks = literal_blocks(many, 0.05);
    expect_blocks_in_order(rowmerge::driver::multithreaded_merging(many.connected, many.points, many.records, 0.05, 1),
                           blocks);
    const Matrix out = rowmerge::driver::multithreaded_merging(many.connected, many.points, many.records, 0.05, 2);
    if (times <= 4) {
      expect_blocks_in_order(out, blocks);
    } else {
      EXPECT_TRUE(is_permutation_of_blocks(out, blocks));
    }
  }
}

}  // namespace

// A stop asked for at once ends the merge through the survivor index and
// the one step by step (bases named five times) with Interrupted, on every
// pool size; the pool serves the next call, whose rows are exact.
TEST(Driver, AStopEndsEitherWayOfMergingAndTheNextCallIsExact) {
  const Field in_index = make_field(21, 4, 5, 40);
  Field step_by_step = make_field(22, 3, 4, 25);
  Matrix many = Matrix::uninitialized(step_by_step.connected.rows() * 5, step_by_step.connected.cols());
  for (std::size_t r = 0; r < many.rows(); ++r)
    for (std::size_t c = 0; c < many.cols(); ++c) many(r, c) = step_by_step.connected(r % (many.rows() / 5), c);
  step_by_step.connected = std::move(many);

  int polls = 0;
  const auto yes = [&] {
    ++polls;
    return true;
  };
  for (const Field* f : std::initializer_list<const Field*>{&in_index, &step_by_step}) {
    const auto blocks = literal_blocks(*f, 0.05);
    for (std::uint32_t threads : {1u, 2u, 3u}) {
      SCOPED_TRACE(threads);
      polls = 0;
      EXPECT_THROW((void)rowmerge::driver::multithreaded_merging(f->connected, f->points, f->records, 0.05, threads,
                                                                 yes),
                   rowmerge::Interrupted);
      EXPECT_EQ(polls, 1) << "asked once, then no more";
      const Matrix out = rowmerge::driver::multithreaded_merging(f->connected, f->points, f->records, 0.05, threads);
      if (threads == 1) {
        expect_blocks_in_order(out, blocks);
      } else {
        EXPECT_TRUE(is_permutation_of_blocks(out, blocks));
      }
    }
  }
}
