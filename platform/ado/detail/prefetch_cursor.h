// A cursor that reads a long result ahead on a second thread.
//
// `PrefetchCursor` wraps the cursor a session hands out. For the first `kStartAfter` moves of
// next() it is a plain pass-through: short results, the common case, start no thread and copy
// nothing. Past that it starts one producer thread that steps the inner cursor and reads every
// value and size of each row into a ring of `kBatches` batches of `kBatchRows` rows, while the
// page's thread (the consumer) serves rows from the batches. The two hand over whole batches under
// one mutex; the consumer takes no lock within a batch. The ring is allocated once, when reading
// ahead starts, and its slots are read into again, so memory stays the same however long the
// result is.
//
// Threads: like every cursor, a PrefetchCursor is used by one thread at a time, the page's. Its
// inner cursor is used by the producer alone from the first hand-over until the producer is joined
// (at the end of the rows, by close(), or by `CursorGroup::pauseReadAhead`), and by the page's
// thread otherwise; a session thus never serves two threads at once.
//
// Outcomes are those of the inner cursor, in its order: the same values (copies of the Variants it
// built; copies share their texts), the same sizes, the same end. An error the inner cursor raises
// moving on is raised by next() or skip() at the row it happened at, after the rows before it; the
// cursor is then at its end. A value or size it cannot give stops the reading ahead before that
// row, so the page meets the error itself, at the call that asks for it. A skip longer than the
// ring stops the producer and leaves the rest to the inner cursor's own skip; reading ahead starts
// again after another kStartAfter moves.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/ado/detail/session.h"
#include "src/automation/variant.h"

namespace asp::ado {

class PrefetchCursor;

// The wrapped cursors open on one session. A cursor reads ahead only while it is the only one
// open: the page may step any other on its own thread, and the session serves one thread at a
// time. Used by the page's thread only, like the session it stands for.
class CursorGroup {
 public:
  CursorGroup() = default;
  CursorGroup(const CursorGroup&) = delete;
  CursorGroup& operator=(const CursorGroup&) = delete;

  // Takes the session back for the page's thread: every cursor of the group that reads ahead stops
  // its producer (each still serves the rows it has read, then reads on the page's thread). Call
  // before the page runs another statement on the session.
  void pauseReadAhead() noexcept;

  std::size_t openCursors() const noexcept { return open_.size(); }

 private:
  friend class PrefetchCursor;
  std::vector<PrefetchCursor*> open_;
};

class PrefetchCursor final : public ColumnsCursor {
 public:
  // Moves with next() served straight by the inner cursor before reading ahead starts. A result
  // this short costs the page little time in the database, so a thread, its batches and the
  // first batch's wait would gain nothing; past it, those costs are a small share of what the
  // overlap saves.
  static constexpr std::uint64_t kStartAfter = 8192;
  // Rows per hand-over, and batches in the ring: a hand-over (a lock and a wake-up) is shared by
  // 256 rows, and three batches read ahead of the one being served absorb the jitter of either
  // thread. The ring holds 1,024 rows of Variants and sizes whatever the result's length.
  static constexpr std::size_t kBatchRows = 256;
  static constexpr std::size_t kBatches = 4;

  // Takes over `inner`, standing where a session left it. `group` is the inner cursor's session's;
  // the cursor belongs to it until closed.
  PrefetchCursor(std::unique_ptr<Cursor> inner, std::shared_ptr<CursorGroup> group);
  PrefetchCursor(const PrefetchCursor&) = delete;
  PrefetchCursor& operator=(const PrefetchCursor&) = delete;
  ~PrefetchCursor() override;

  bool onRow() const noexcept override {
    return mode_ == Mode::Buffered || (mode_ == Mode::Direct && inner_->onRow());
  }
  Text columnNameText(std::size_t column) const override { return inner_->columnNameText(column); }
  bool next() override;
  void skip(std::uint64_t count) override;
  void readValue(std::size_t column, Variant& out) override;
  const Variant* keptValue(std::size_t column) const noexcept override;
  const Variant& valueIn(std::size_t column, Variant& scratch) override;
  std::int32_t actualSize(std::size_t column) override;

  // Stops and joins the producer, then closes the inner cursor.
  void close() noexcept override;

  // Whether a producer thread is running now.
  bool readingAhead() const noexcept { return producer_.joinable(); }

 private:
  friend class CursorGroup;

  enum class Mode {
    Direct,    // the inner cursor stands on the current row (or at its end)
    Buffered,  // the current row is row `pos_` of the batch being served
    End,       // past the last row, or closed
  };

  // The producer fills one batch while the page reads another: each batch, and the page's own
  // state below, starts a cache line of its own, so that neither thread's writes take away the
  // line the other is reading.
  static constexpr std::size_t kCacheLine = 64;

  // Storage in whole cache lines of its own: what the producer writes into a batch's arrays then
  // shares no line with another object of the page's.
  template <class T>
  struct LineAllocator {
    using value_type = T;
    LineAllocator() = default;
    template <class U>
    LineAllocator(const LineAllocator<U>&) noexcept {}
    static std::size_t bytesFor(std::size_t n) noexcept {
      return (n * sizeof(T) + kCacheLine - 1) / kCacheLine * kCacheLine;
    }
    T* allocate(std::size_t n) {
      return static_cast<T*>(::operator new (bytesFor(n), std::align_val_t{kCacheLine}));
    }
    void deallocate(T* p, std::size_t) noexcept {
      ::operator delete (p, std::align_val_t{kCacheLine});
    }
    template <class U>
    bool operator==(const LineAllocator<U>&) const noexcept {
      return true;
    }
  };

  struct alignas(kCacheLine) Batch {
    std::vector<Variant, LineAllocator<Variant>> values;  // row by row, columnCount() per row
    std::vector<std::int32_t, LineAllocator<std::int32_t>> sizes;
    std::size_t rows = 0;
    bool last = false;         // the inner cursor ended after these rows
    std::exception_ptr error;  // raised after these rows; implies `last`
  };

  // Starts the producer after the inner cursor has moved to the next row; false when the inner
  // cursor is at its end or no thread can be started (the cursor then stays Direct).
  bool startReadingAhead();
  void produce() noexcept;
  // Reads rows into `batch` from where the inner cursor stands; gives false when the producer
  // must end after publishing it.
  bool fill(Batch& batch) noexcept;
  // Asks for the lines the producer writes for the rows after `row` of `batch`.
  void prefetchForFill(const Batch& batch, std::size_t row) const noexcept;
  // Moves from the last row of the batch being served: hands it back and takes the next one.
  // Raises the producer's error when it belongs after this row.
  bool nextBatch();
  // Waits for the next batch and stands on its first row; at the end of the rows ends the cursor,
  // and after a pause (nothing more read ahead) goes back to Direct.
  bool takeBatch();
  // Past the last row: joins the producer, which has ended.
  void endOfRows() noexcept;
  // Stops and joins the producer; the batches it filled stay to be served.
  void stopProducer() noexcept;
  // Starts fetching the texts of `row` of the batch being served, which the producer wrote on its
  // own core, while the page works on the row before it.
  void prefetchRow(std::size_t row) const noexcept;
  Batch& serving() noexcept { return batches_[consumed_ % kBatches]; }
  std::size_t slot(std::size_t column) const noexcept { return pos_ * names_.size() + column; }

  std::unique_ptr<Cursor> inner_;
  std::shared_ptr<CursorGroup> group_;

  alignas(kCacheLine) Mode mode_ = Mode::Direct;
  bool closed_ = false;
  std::uint64_t directMoves_ = 0;  // next() calls served directly since the last (re)start
  std::uint64_t startAt_ = kStartAfter;
  std::size_t pos_ = 0;
  const Batch* current_ = nullptr;  // the batch being served while Buffered

  std::vector<Batch> batches_;
  std::thread producer_;
  // Guarded by mutex_: batches published by the producer and handed back by the consumer (the
  // batch being served is number `consumed_`), and whether the producer must stop or has stopped.
  alignas(kCacheLine) std::mutex mutex_;
  std::condition_variable filled_;
  std::condition_variable freed_;
  std::uint64_t produced_ = 0;
  std::uint64_t consumed_ = 0;
  // Set under mutex_ (so a waiting producer cannot miss it), read by the producer between rows.
  std::atomic<bool> stop_{false};
  bool producerDone_ = false;
};

}  // namespace asp::ado
