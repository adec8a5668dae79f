#include "merge/survivor_index.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <new>

#include "common/pieces.hpp"
#include "common/row_copy.hpp"

namespace rowmerge::merge {

std::optional<SurvivorIndex> SurvivorIndex::for_plans(const MatrixView& points, const std::vector<StepPlan>& plans,
                                                      std::size_t piece_rows) {
  if (plans.size() >= UINT32_MAX) throw std::bad_alloc();
  SurvivorIndex index(points, plans);
  index.next_same_.assign(plans.size(), kNoRow);
  KeyInterner<ConvertedKey> base_keys;  // base key -> its number
  // By base: the first and the last connected crop row naming it so far,
  // and how many do.
  std::vector<std::uint32_t> first_named, last_named, named;
  bool fresh = false;
  for (std::uint32_t id = 0; id < plans.size(); ++id) {
    const std::uint32_t base = base_keys.intern(plans[id].base_key, fresh);
    if (fresh) {
      first_named.push_back(id);
      last_named.push_back(id);
      named.push_back(1);
    } else {
      if (++named[base] > kMaxLayers) return std::nullopt;
      index.next_same_[last_named[base]] = id;
      last_named[base] = id;
    }
    index.layers_ = std::max<std::size_t>(index.layers_, named[base]);
  }
  index.build_base_slots(base_keys.take_keys(), first_named);
  if (plans.empty() || points.rows() == 0) return index;  // nothing can survive

  require_32_bit_rows(points);
  const std::size_t rows = points.rows();
  const std::size_t most = std::min({piece_rows, kMaxPieceRows, kMaxPieceMarks / index.layers_});
  const PieceRanges ranges = piece_ranges(rows, rows_per_piece(points.cols(), most));
  index.pieces_.resize(ranges.count());
  for (std::size_t p = 0; p < index.pieces_.size(); ++p) {
    index.pieces_[p].first = static_cast<PointIndex>(ranges[p].first);
    index.pieces_[p].last = static_cast<PointIndex>(ranges[p].last);
  }
  std::size_t marks = 0;
  if (__builtin_mul_overflow(rows, index.layers_, &marks)) throw std::bad_alloc();
  // Left uninitialised, so that each piece's part is first touched by the
  // thread that scans it.
  index.marks_.reset(new Mark[marks]);
  return index;
}

void SurvivorIndex::build_base_slots(const std::vector<ConvertedKey>& keys,
                                     const std::vector<std::uint32_t>& first_named) {
  std::size_t slots = 16;
  while (slots < 2 * keys.size()) slots *= 2;
  base_slots_.assign(slots, BaseSlot{});
  for (std::size_t e = 0; e < keys.size(); ++e) {
    std::size_t s = slot_of(keys[e]);
    while (base_slots_[s].first != kNoRow) s = (s + 1) & (slots - 1);
    base_slots_[s] = BaseSlot{keys[e].key1, keys[e].key2, first_named[e]};
  }
}

std::uint32_t SurvivorIndex::first_naming(const ConvertedKey& key, std::size_t s) const noexcept {
  for (;; s = (s + 1) & (base_slots_.size() - 1)) {
    const BaseSlot& slot = base_slots_[s];
    if (slot.first == kNoRow || (slot.key1 == key.key1 && slot.key2 == key.key2)) return slot.first;
  }
}

namespace {

std::uint64_t bits_of(double value) noexcept { return std::bit_cast<std::uint64_t>(value); }

// Marks the row at `row` and the rows after it, at most `limit` (at least 1)
// of them, for as long as their stored keys keep the bits (bits1, bits2),
// each with `mark` when the first `kFilters` filters keep it and with
// `dropped` otherwise; returns how many rows it marked and adds the kept ones
// to `kept`.  The hot loop of a scan: points of one crop row come in runs.
// The first row is marked without looking at its keys again: the caller
// looked them up, and had they changed since, a run of no rows would leave
// the scan where it was.  Without kCheckKeys all `limit` rows are marked:
// the run's length is known from the layer before.
template <std::uint32_t kFilters, bool kCheckKeys>
std::size_t mark_run(const double* row, std::ptrdiff_t row_step, std::ptrdiff_t col_step, std::size_t limit,
                     std::uint64_t bits1, std::uint64_t bits2, const OverlapFilter* filters, std::uint16_t mark,
                     std::uint16_t dropped, std::uint16_t* marks, PointIndex& kept) noexcept {
  const std::ptrdiff_t x_at = 2 * col_step, y_at = 3 * col_step;
  std::size_t i = 0;
  PointIndex count = 0;
  for (; i < limit; ++i, row += row_step) {
    if constexpr (kCheckKeys) {
      if (i != 0 && (bits_of(row[0]) != bits1 || bits_of(row[col_step]) != bits2)) break;
    }
    unsigned keep = 1;
    if constexpr (kFilters > 0) keep = all_keep<kFilters>(filters, row[x_at], row[y_at]);
    // Chosen by arithmetic, so that the compiler keeps the filters free of
    // branches (with `keep ? mark : dropped` it branches on each filter).
    const auto chosen = static_cast<std::uint16_t>(0u - keep);
    marks[i] = static_cast<std::uint16_t>((mark & chosen) | (dropped & ~chosen));
    count += keep;
  }
  kept += count;
  return i;
}

using MarkRun = std::size_t (*)(const double*, std::ptrdiff_t, std::ptrdiff_t, std::size_t, std::uint64_t,
                                std::uint64_t, const OverlapFilter*, std::uint16_t, std::uint16_t, std::uint16_t*,
                                PointIndex&) noexcept;
// By whether the run's length is still to be found, and number of filters.
constexpr MarkRun kMarkRun[2][kMaxLinkPairs + 1] = {
    {&mark_run<0, false>, &mark_run<1, false>, &mark_run<2, false>, &mark_run<3, false>, &mark_run<4, false>},
    {&mark_run<0, true>, &mark_run<1, true>, &mark_run<2, true>, &mark_run<3, true>, &mark_run<4, true>}};

}  // namespace

void SurvivorIndex::scan(std::size_t piece) {
  Piece& part = pieces_[piece];
  const std::vector<StepPlan>& plans = *plans_;
  const std::ptrdiff_t row_step = points_.row_step(), col_step = points_.col_step();
  const std::size_t rows = points_.rows();
  // Connected crop row -> mark, by direct lookup: in a table in no order the
  // scan asks for every row.
  std::vector<Mark> local(plans.size(), kDropped);
  // Run by run: each run of rows with the same stored key bits is marked by
  // one call per layer; only a run's first row is converted and looked up.
  ConvertedKey last_key{};
  std::uint32_t first_id = kNoRow;  // the run's layer 0 connected crop row
  bool looked_up = false;           // whether last_key and first_id hold
  std::size_t short_runs = 0;       // runs of fewer than kShortRun rows just before
  PointIndex unused = 0;
  for (std::size_t r = part.first; r < part.last;) {
    if (scan_mode_ == ScanMode::kBatches ||
        (scan_mode_ == ScanMode::kAdaptive && short_runs >= kShortRunsForBatches)) {
      const std::size_t n = std::min(kBatchRows, part.last - r);
      const std::size_t starts = scan_batch(part, local, r, n);
      r += n;
      looked_up = false;
      // Back to runs once they grow longer.
      if (starts * kShortRun < n) short_runs = 0;
      continue;
    }
    const double* row = points_.element(r, 0);
    const std::uint64_t bits1 = bits_of(row[0]), bits2 = bits_of(row[col_step]);
    const ConvertedKey key{convert_key(row[0]), convert_key(row[col_step])};
    if (!looked_up || key != last_key) {
      last_key = key;
      looked_up = true;
      first_id = first_naming(key, slot_of(key));
    }
    std::size_t run = part.last - r;  // found by layer 0
    std::uint32_t id = first_id;
    for (std::size_t layer = 0; layer < layers_; ++layer) {
      Mark* const marks = marks_.get() + layer * rows + r;
      const bool check = layer == 0;
      if (id == kNoRow) {
        // No connected crop row has this base in this layer.
        run = kMarkRun[check][0](row, row_step, col_step, run, bits1, bits2, nullptr, kDropped, kDropped, marks,
                                 unused);
        continue;
      }
      Mark mark = local[id];
      if (mark == kDropped) {
        mark = local[id] = static_cast<Mark>(part.rows.size());
        part.rows.push_back(id);
        part.counts.push_back(0);
      }
      const StepPlan& plan = plans[id];
      const PointIndex before = part.counts[mark];
      run = kMarkRun[check][plan.filter_count](row, row_step, col_step, run, bits1, bits2, plan.filters.data(),
                                               mark, kDropped, marks, part.counts[mark]);
      if (part.counts[mark] != before) {
        ++part.runs;
        Summary& s = part.summary;
        if (s.kept == 0) {
          s.first_row = id;
        } else if (id < s.last_row) {
          s.ascending = false;
        }
        s.last_row = id;
        s.kept += part.counts[mark] - before;
      }
      id = next_same_[id];
    }
    short_runs = run < kShortRun ? short_runs + 1 : 0;
    r += run;
  }
}

std::size_t SurvivorIndex::scan_batch(Piece& part, std::vector<Mark>& local, std::size_t first, std::size_t n) {
  const std::vector<StepPlan>& plans = *plans_;
  const std::ptrdiff_t col_step = points_.col_step();
  const std::ptrdiff_t x_at = 2 * col_step, y_at = 3 * col_step;
  const std::size_t rows = points_.rows();
  ConvertedKey keys[kBatchRows];
  std::size_t slots[kBatchRows];
  std::uint32_t ids[kBatchRows];
  bool starts[kBatchRows];  // whether the row starts a run of its key
  std::size_t run_starts = 0;
  // Three stages, each over the whole batch, so that a row's slot, then its
  // plan, is on its way while the rows after it are handled: in no order
  // every row needs another slot and plan, and one lookup at a time would
  // wait for each in turn.
  std::uint64_t last1 = 0, last2 = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // The rows of the batch after next, on their way while this one waits
    // for its lookups.
    if (first + i + kFetchRowsAhead < rows) __builtin_prefetch(points_.element(first + i + kFetchRowsAhead, 0));
    const double* row = points_.element(first + i, 0);
    const std::uint64_t bits1 = bits_of(row[0]), bits2 = bits_of(row[col_step]);
    starts[i] = i == 0 || bits1 != last1 || bits2 != last2;
    run_starts += starts[i];
    last1 = bits1;
    last2 = bits2;
    keys[i] = ConvertedKey{convert_key(row[0]), convert_key(row[col_step])};
    slots[i] = slot_of(keys[i]);
    __builtin_prefetch(&base_slots_[slots[i]]);
  }
  for (std::size_t i = 0; i < n; ++i) {
    ids[i] = first_naming(keys[i], slots[i]);
    if (ids[i] != kNoRow) {
      // What the scan reads of a plan: the count and the first two filters.
      const char* plan = reinterpret_cast<const char*>(&plans[ids[i]]);
      constexpr std::size_t kRead = offsetof(StepPlan, filters) + 2 * sizeof(OverlapFilter);
      for (std::size_t at = 0; at < kRead; at += 64) __builtin_prefetch(plan + at);
      __builtin_prefetch(plan + kRead - 1);
    }
  }
  Summary& s = part.summary;
  for (std::size_t layer = 0; layer < layers_; ++layer) {
    Mark* const marks = marks_.get() + layer * rows + first;
    unsigned counted = 0;  // whether the current run has a survivor in this layer
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t id = ids[i];
      if (starts[i]) counted = 0;
      if (id == kNoRow) {
        marks[i] = kDropped;
        continue;
      }
      ids[i] = next_same_[id];
      Mark mark = local[id];
      if (mark == kDropped) {
        mark = local[id] = static_cast<Mark>(part.rows.size());
        part.rows.push_back(id);
        part.counts.push_back(0);
      }
      const StepPlan& plan = plans[id];
      const double* row = points_.element(first + i, 0);
      // The first two filter slots are tested whatever the count, which
      // varies from row to row here and would be guessed wrong: those past
      // filter_count keep every point but one with a NaN coordinate, which
      // the first real filter drops anyway; a plan without filters keeps
      // every point.  More than two link pairs are rare.
      const double x = row[x_at], y = row[y_at];
      unsigned keep = static_cast<unsigned>(plan.filter_count == 0) |
                      static_cast<unsigned>(all_keep<2>(plan.filters.data(), x, y));
      if (plan.filter_count > 2) keep &= static_cast<unsigned>(all_keep<kMaxLinkPairs - 2>(plan.filters.data() + 2, x, y));
      const auto chosen = static_cast<Mark>(0u - keep);
      marks[i] = static_cast<Mark>((mark & chosen) | (kDropped & ~chosen));
      part.counts[mark] += keep;
      part.runs += keep & ~counted;
      counted |= keep;
      const bool before = s.kept != 0;
      s.ascending = s.ascending && !(keep != 0 && before && id < s.last_row);
      s.first_row = keep != 0 && !before ? id : s.first_row;
      s.last_row = keep != 0 ? id : s.last_row;
      s.kept += keep;
    }
  }
  return run_starts;
}

std::size_t SurvivorIndex::place() {
  // Survivors per connected crop row, then where each block starts, then
  // where each piece's share of a block starts (pieces in order, so that
  // rows stay ascending within a block).
  std::vector<PointIndex> next(plans_->size(), 0);
  for (const Piece& part : pieces_)
    for (std::size_t m = 0; m < part.rows.size(); ++m) next[part.rows[m]] += part.counts[m];
  PointIndex start = 0;
  for (PointIndex& slot : next) {
    const PointIndex rows = slot;
    slot = start;
    // Every layer's blocks together hold at most every point once.
    start += rows;
  }
  for (Piece& part : pieces_) {
    part.at.resize(part.rows.size());
    for (std::size_t m = 0; m < part.rows.size(); ++m) {
      part.at[m] = next[part.rows[m]];
      next[part.rows[m]] += part.counts[m];
    }
  }
  return start;
}

void SurvivorIndex::write(std::size_t piece, Matrix& out) const {
  const Piece& part = pieces_[piece];
  const std::size_t marks = part.rows.size();
  if (marks == 0) return;
  const std::size_t width = points_.cols(), rows = points_.rows();
  if (layers_ == 1 && part.summary.kept >= kLongRuns * part.runs) {
    // Survivors in long runs of one block (tiles of a tiled detector, say):
    // each run copied whole, in table order, a cursor per block.
    std::vector<PointIndex> at(part.at);
    const Mark* const mark_of = marks_.get();
    for (PointIndex r = part.first; r < part.last;) {
      const Mark mark = mark_of[r];
      if (mark == kDropped) {
        ++r;
        continue;
      }
      PointIndex n = 1;
      while (r + n < part.last && mark_of[r + n] == mark) ++n;
      copy_rows(points_, r, n, out.data() + static_cast<std::size_t>(at[mark]) * width);
      at[mark] += n;
      r += n;
    }
    return;
  }
  // The counting sort: where each mark's rows start in `order`, then the
  // piece's rows by mark, layer after layer; a
  // mark belongs to one layer, so each mark's rows stay ascending.  Dropped
  // rows all go to one spare slot past the end, without a branch.
  std::vector<PointIndex> next(marks + 1);
  PointIndex total = 0;
  for (std::size_t m = 0; m < marks; ++m) {
    next[m] = total;
    total += part.counts[m];
  }
  next[marks] = total;
  std::vector<PointIndex> order(static_cast<std::size_t>(total) + 1);
  for (std::size_t layer = 0; layer < layers_; ++layer) {
    const Mark* const mark_of = marks_.get() + layer * rows;
    for (PointIndex r = part.first; r < part.last; ++r) {
      const Mark mark = mark_of[r];
      const bool kept = mark != kDropped;
      const std::size_t slot = kept ? mark : marks;
      order[next[slot]] = r;
      next[slot] += kept;
    }
  }
  copy_grouped_rows(points_, order.data(), part.counts.data(), part.at.data(), marks, out.data());
}

void SurvivorIndex::write_in_order(std::size_t piece, std::size_t at, Matrix& out) const noexcept {
  const Piece& part = pieces_[piece];
  // Survivors of one connected crop row or several alike: every mark but
  // kDropped keeps its row.
  copy_marked_rows(points_, part.first, marks_.get() + part.first, part.last - part.first, part.summary.kept,
                   kDropped, out.data() + at * points_.cols());
}

}  // namespace rowmerge::merge
