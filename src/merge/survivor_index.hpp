// The survivors of every connected crop row at once: found in one pass over
// the points, and written straight from the points into the output in a
// second.
//
// It serves when the points table has at least 4 columns and no base crop
// row is named by more than kMaxLayers connected crop rows.  Whether a point
// survives a merge is known the moment its key and its x and y are read,
// since the cut points depend only on the records (the StepPlan of every
// connected crop row, worked out first).  The connected crop rows that share
// a base are spread over layers: the first to name it is in layer 0, the
// second in layer 1, and so on, so that within a layer a point belongs to at
// most one merge.  The table is read in pieces of about 2 MiB (at most
// 32768 rows, fewer with more layers):
//
//   scan(p)   reads every row of piece p once and notes, in 2 bytes per row
//             and layer, which of the piece's connected crop rows keeps it,
//             or none, and counts the survivors of each: a run of rows of
//             one key looked up once, rows in no order in batches whose
//             lookups are all under way before the first is needed;
//   place()   lays out the output: one block per connected crop row, in
//             ascending order, each with its survivors in ascending row order;
//   write(p)  copies piece p's survivors into their places: where they come
//             in long runs of one block, run by run in table order; else
//             sorted by block first (a counting sort on the marks, stable, so
//             rows stay ascending), each block's share as one stretch of the
//             output, so that the writes fill whole cache lines one after
//             the other even when the points come in no order at all, where
//             copying row by row in table order would land every row on
//             another line and, past the TLB's reach, another page.
//
// Where the survivors' connected crop rows never fall from one row of the
// table to the next (points stored crop row after crop row, in the order of
// the connected crop rows, as detectors write them) and there is one layer,
// the output is simply the survivors in table order.  A piece's survivors
// then start where the survivors of the pieces before it end, and
// write_in_order(p, at) copies them there while the piece is still in the
// cache: summary(p) tells, after scan(p), what the pieces' order needs
// (driver/piece_chain.hpp).
//
// Pieces are scanned, and then written, in any order and possibly at the
// same time; place() runs alone in between.  Memory: 2 bytes per point and
// layer, and 12 for each connected crop row a piece meets; while a piece is
// written, 4 bytes per row of the piece.
//
// The points could in principle change between the two passes (another
// thread, outside the interpreter lock, writing the caller's array): write()
// places rows by the notes of scan(), never by reading a key again, and each
// block receives exactly the rows it was counted for.  A change can make the
// result wrong, never a write outside the output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/matrix.hpp"
#include "merge/key_interner.hpp"
#include "merge/merge_step.hpp"

namespace rowmerge::merge {

class SurvivorIndex {
 public:
  // The most connected crop rows that may name one base.
  static constexpr std::size_t kMaxLayers = 4;

  // The index for `points` (at least 4 columns) and `plans` (plans[id] for
  // connected crop row id, fewer than 2^32 of them), or nothing when more
  // than kMaxLayers plans share a base key.  Both must outlive the index.
  // `piece_rows` caps the rows of a piece below the usual (for tests, which
  // need many pieces from small tables).
  static std::optional<SurvivorIndex> for_plans(const MatrixView& points, const std::vector<StepPlan>& plans,
                                                std::size_t piece_rows = kMaxPieceRows);

  // How scan() walks a piece.  Runs: one lookup per run of rows of one key,
  // then the run marked in a tight loop (points stored crop row after crop
  // row, or tiles).  Batches: a few dozen rows at a time, each row looked
  // up, with every batch's lookups started before the first is needed (no
  // order, where runs are a row or two long and each lookup would otherwise
  // wait for the one before).  Adaptive: runs, switching to batches while
  // the runs stay short.  Every mode marks the same rows alike; the choice
  // is for tests and benchmarks.
  enum class ScanMode { kAdaptive, kRuns, kBatches };
  void set_scan_mode(ScanMode mode) noexcept { scan_mode_ = mode; }

  std::size_t pieces() const noexcept { return pieces_.size(); }
  // One past the last row of the points that piece holds (pieces lie in
  // ascending order).
  std::size_t piece_end(std::size_t piece) const noexcept { return pieces_[piece].last; }
  // How many connected crop rows name the most named base (1 when every base
  // is named once; 0 without plans).  The output can be written in table
  // order only with one layer.
  std::size_t layers() const noexcept { return layers_; }
  void scan(std::size_t piece);
  // The number of output rows; after every piece was scanned.
  std::size_t place();
  // After place(): piece's survivors into `out`, a row-major matrix of
  // place() rows and the points' columns.
  void write(std::size_t piece, Matrix& out) const;

  // What scan(piece) found, for the decision to write in table order.
  struct Summary {
    PointIndex kept = 0;           // survivors in the piece
    std::uint32_t first_row = 0;   // the first survivor's connected crop row (when kept != 0)
    std::uint32_t last_row = 0;    // the last survivor's connected crop row (when kept != 0)
    bool ascending = true;         // no survivor's connected crop row below the one before it
  };
  const Summary& summary(std::size_t piece) const noexcept { return pieces_[piece].summary; }
  // After scan(piece): the piece's survivors, in table order, to rows `at`
  // onwards of `out` (a row-major matrix of the points' columns and at
  // least at + summary(piece).kept rows).
  void write_in_order(std::size_t piece, std::size_t at, Matrix& out) const noexcept;

 private:
  using Mark = std::uint16_t;  // a piece's own number of a connected crop row
  static constexpr Mark kDropped = UINT16_MAX;
  // Marks, one per connected crop row a piece meets, stay below kDropped:
  // a piece has at most kMaxPieceMarks / layers rows.
  static constexpr std::size_t kMaxPieceMarks = std::size_t{1} << 15;
  static constexpr std::size_t kMaxPieceRows = kMaxPieceMarks;
  static constexpr std::uint32_t kNoRow = UINT32_MAX;
  // Survivors per run from which write() copies runs as they lie rather
  // than sorting the piece's rows by block first.
  static constexpr PointIndex kLongRuns = 16;

  struct Piece {
    PointIndex first = 0;
    PointIndex last = 0;
    std::vector<std::uint32_t> rows;  // by mark: the connected crop row
    std::vector<PointIndex> counts;   // by mark: its survivors here
    std::vector<PointIndex> at;       // by mark, after place(): where its survivors go
    PointIndex runs = 0;              // runs of rows of one key with survivors, in every layer
    Summary summary;
  };

  // Rows a batch scans together, and the runs of fewer rows that, coming
  // kShortRunsForBatches in a row, make an adaptive scan take batches.
  static constexpr std::size_t kBatchRows = 32;
  static constexpr std::size_t kFetchRowsAhead = 2 * kBatchRows;
  static constexpr std::size_t kShortRun = 4;
  static constexpr std::size_t kShortRunsForBatches = 8;

  // One slot of the base key table: the key and the first connected crop
  // row naming it, side by side, so that a lookup costs one cache line.
  struct BaseSlot {
    std::uint32_t key1 = 0;
    std::uint32_t key2 = 0;
    std::uint32_t first = kNoRow;  // kNoRow: a free slot
  };

  SurvivorIndex(const MatrixView& points, const std::vector<StepPlan>& plans) noexcept
      : points_(points), plans_(&plans) {}

  void build_base_slots(const std::vector<ConvertedKey>& keys, const std::vector<std::uint32_t>& first_named);
  std::size_t slot_of(const ConvertedKey& key) const noexcept { return KeyHash{}(key) & (base_slots_.size() - 1); }
  // The first connected crop row naming `key` as its base, or kNoRow,
  // probing from slot `s`.
  std::uint32_t first_naming(const ConvertedKey& key, std::size_t s) const noexcept;
  // Marks rows first .. first + n - 1 (n at most kBatchRows) of `part`;
  // returns how many of them start a run of their key.
  std::size_t scan_batch(Piece& part, std::vector<Mark>& local, std::size_t first, std::size_t n);

  MatrixView points_;
  const std::vector<StepPlan>* plans_;
  std::vector<BaseSlot> base_slots_;      // open addressing, a power of two, at most half full
  std::vector<std::uint32_t> next_same_;  // by connected crop row: the next naming its base, or kNoRow
  ScanMode scan_mode_ = ScanMode::kAdaptive;
  std::size_t layers_ = 0;
  std::vector<Piece> pieces_;
  std::unique_ptr<Mark[]> marks_;  // layer by layer, one per point
};

}  // namespace rowmerge::merge
