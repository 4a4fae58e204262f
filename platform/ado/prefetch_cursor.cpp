#include "platform/ado/detail/prefetch_cursor.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>

namespace asp::ado {

void CursorGroup::pauseReadAhead() noexcept {
  for (PrefetchCursor* cursor : open_) cursor->stopProducer();
}

PrefetchCursor::PrefetchCursor(std::unique_ptr<Cursor> inner, std::shared_ptr<CursorGroup> group)
    : inner_(std::move(inner)), group_(std::move(group)) {
  const std::size_t n = inner_->columnCount();
  names_.reserve(n);
  codes_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    names_.emplace_back(inner_->columnName(i));
    codes_.push_back(inner_->typeCode(i));
  }
  if (group_) group_->open_.push_back(this);
}

PrefetchCursor::~PrefetchCursor() { close(); }

bool PrefetchCursor::next() {
  if (mode_ == Mode::Buffered) {
    if (++pos_ < current_->rows) {
      prefetchRow(pos_ + 1);
      return true;
    }
    return nextBatch();
  }
  if (mode_ == Mode::End) return false;
  if (directMoves_ < startAt_) {
    ++directMoves_;
    return inner_->next();
  }
  return startReadingAhead();
}

void PrefetchCursor::skip(std::uint64_t count) {
  // A move past what the ring can hold is the inner cursor's to make, which may skip rows without
  // reading them (a re-run with an OFFSET, a server-side MOVE): the producer stops, the rows it has
  // read are dropped, and the inner cursor skips the rest.
  if (mode_ == Mode::Buffered && count > kBatches * kBatchRows) stopProducer();
  while (count > 0 && mode_ == Mode::Buffered) {
    const std::size_t after = current_->rows - 1 - pos_;  // rows of this batch past the current
    if (count <= after) {
      pos_ += static_cast<std::size_t>(count);
      return;
    }
    count -= after + 1;
    pos_ = current_->rows - 1;
    nextBatch();
  }
  if (count > 0 && mode_ == Mode::Direct) inner_->skip(count);
}

void PrefetchCursor::readValue(std::size_t column, Variant& out) {
  if (mode_ == Mode::Buffered) {
    out = current_->values[slot(column)];
    return;
  }
  inner_->readValue(column, out);
}

const Variant* PrefetchCursor::keptValue(std::size_t column) const noexcept {
  if (mode_ == Mode::Buffered) return &current_->values[slot(column)];
  return inner_->keptValue(column);
}

const Variant& PrefetchCursor::valueIn(std::size_t column, Variant& scratch) {
  if (mode_ == Mode::Buffered) return current_->values[slot(column)];
  return inner_->valueIn(column, scratch);
}

std::int32_t PrefetchCursor::actualSize(std::size_t column) {
  if (mode_ == Mode::Buffered) return current_->sizes[slot(column)];
  return inner_->actualSize(column);
}

void PrefetchCursor::close() noexcept {
  if (closed_) return;
  closed_ = true;
  stopProducer();
  mode_ = Mode::End;
  current_ = nullptr;
  batches_ = {};  // the texts the batches still hold
  inner_->close();
  if (group_) std::erase(group_->open_, this);
}

bool PrefetchCursor::startReadingAhead() {
  ++directMoves_;
  if (group_ && group_->open_.size() > 1) {
    // Another cursor of the session may be stepped on this thread meanwhile: ask again later.
    startAt_ = directMoves_ + kStartAfter;
    return inner_->next();
  }
  if (!inner_->next()) return false;
  produced_ = 0;
  consumed_ = 0;
  producerDone_ = false;
  stop_.store(false, std::memory_order_relaxed);
  try {
    if (batches_.empty()) {
      batches_.resize(kBatches);
      for (Batch& batch : batches_) {
        batch.values.resize(kBatchRows * names_.size());
        batch.sizes.resize(kBatchRows * names_.size());
      }
    }
    producer_ = std::thread([this] { produce(); });
  } catch (const std::exception&) {
    // No thread or no memory for the ring (std::system_error, std::bad_alloc): the rows are read
    // here, as before, and no second attempt is made.
    batches_ = {};
    startAt_ = std::numeric_limits<std::uint64_t>::max();
    return true;
  }
  mode_ = Mode::Buffered;
  return takeBatch();
}

void PrefetchCursor::produce() noexcept {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      freed_.wait(lock, [&] {
        return stop_.load(std::memory_order_relaxed) || produced_ - consumed_ < kBatches;
      });
      if (stop_.load(std::memory_order_relaxed)) break;
    }
    // produced_ changes on this thread only, so it is read here without the lock.
    Batch& batch = batches_[produced_ % kBatches];
    const bool more = fill(batch);
    {
      std::lock_guard lock(mutex_);
      // A batch left empty by a stop is not published: the consumer then reads on directly.
      if (batch.rows > 0 || batch.last) ++produced_;
      producerDone_ = !more;
    }
    filled_.notify_one();
    if (!more) return;
  }
  {
    std::lock_guard lock(mutex_);
    producerDone_ = true;
  }
  filled_.notify_one();
}

bool PrefetchCursor::fill(Batch& batch) noexcept {
  batch.last = false;
  batch.error = nullptr;
  const std::size_t n = names_.size();
  // Counted here and stored once the batch is done: the page's thread reads the batch beside it.
  std::size_t rows = 0;
  bool readingRow = false;
  try {
    while (rows < kBatchRows) {
      if (!inner_->onRow()) {
        batch.rows = rows;
        batch.last = true;
        return false;
      }
      // Checked before a row is read, so a stopped producer leaves the inner cursor on the first
      // row not handed over.
      if (stop_.load(std::memory_order_relaxed)) {
        batch.rows = rows;
        return false;
      }
      const std::size_t first = rows * n;
      prefetchForFill(batch, rows);
      readingRow = true;
      inner_->readRow(batch.values.data() + first, batch.sizes.data() + first);
      readingRow = false;
      ++rows;
      inner_->next();
    }
    batch.rows = rows;
    return true;
  } catch (...) {
    batch.rows = rows;
    if (readingRow) {
      // A value or size that cannot be had is the page's to meet when it asks for it, as without
      // reading ahead (the page may never ask, or skip the row): the rows before it are handed
      // over, and the producer ends with the inner cursor standing on that row, which the page
      // then reads itself.
      return false;
    }
    // The move after a row failed: the row is served, then the error.
    batch.error = std::current_exception();
    batch.last = true;
    return false;
  }
}

void PrefetchCursor::prefetchForFill(const Batch& batch, std::size_t row) const noexcept {
  // The page's thread read these lines last, so they sit in its core's cache: asked for ahead,
  // the writes below do not wait for them. The values two rows on, and the texts those values
  // keep (whose buffers assign reuses) one row on, once their values' lines have come.
  const std::size_t n = names_.size();
  constexpr std::size_t kValuesAhead = 2;
  if (row + kValuesAhead < kBatchRows) {
    const char* values =
        reinterpret_cast<const char*>(batch.values.data() + (row + kValuesAhead) * n);
    for (std::size_t at = 0; at < n * sizeof(Variant); at += kCacheLine) {
      __builtin_prefetch(values + at, 1);
    }
    __builtin_prefetch(batch.sizes.data() + (row + kValuesAhead) * n, 1);
  }
  if (row + 1 < kBatchRows) {
    const Variant* next = batch.values.data() + (row + 1) * n;
    for (std::size_t c = 0; c < n; ++c) {
      if (next[c].isString()) next[c].asText().prefetchForWrite();
    }
  }
}

bool PrefetchCursor::nextBatch() {
  Batch& batch = serving();
  if (batch.last) {
    const std::exception_ptr error = std::exchange(batch.error, nullptr);
    endOfRows();
    if (error) std::rethrow_exception(error);
    return false;
  }
  current_ = nullptr;
  {
    std::lock_guard lock(mutex_);
    ++consumed_;
  }
  freed_.notify_one();
  return takeBatch();
}

bool PrefetchCursor::takeBatch() {
  {
    std::unique_lock lock(mutex_);
    filled_.wait(lock, [&] { return produced_ > consumed_ || producerDone_; });
    if (produced_ == consumed_) {
      // Paused with every batch it filled served: the inner cursor stands on the next row.
      lock.unlock();
      if (producer_.joinable()) producer_.join();
      mode_ = Mode::Direct;
      directMoves_ = 0;
      startAt_ = kStartAfter;
      return inner_->onRow();
    }
  }
  Batch& batch = serving();
  if (batch.rows == 0) {  // published empty only as the last
    const std::exception_ptr error = std::exchange(batch.error, nullptr);
    endOfRows();
    if (error) std::rethrow_exception(error);
    return false;
  }
  current_ = &batch;
  pos_ = 0;
  mode_ = Mode::Buffered;
  prefetchRow(1);
  return true;
}

void PrefetchCursor::prefetchRow(std::size_t row) const noexcept {
  if (row >= current_->rows) return;
  const std::size_t n = names_.size();
  const Variant* values = current_->values.data() + row * n;
  for (std::size_t c = 0; c < n; ++c) {
    if (values[c].isString()) values[c].asText().prefetch();
  }
}

void PrefetchCursor::endOfRows() noexcept {
  mode_ = Mode::End;
  current_ = nullptr;
  if (producer_.joinable()) producer_.join();
}

void PrefetchCursor::stopProducer() noexcept {
  if (!producer_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stop_.store(true, std::memory_order_relaxed);
  }
  freed_.notify_one();
  producer_.join();
}

}  // namespace asp::ado
