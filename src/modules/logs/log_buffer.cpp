/*
 * Holds undelivered log entries in a queue and moves them to and from a JSON file. Two running
 * sums, line bytes and estimated file bytes, follow the queue: Add() raises them, dropFront()
 * lowers them by the same measure, and a load counts them anew. Whatever changes the queue must
 * therefore change both sums under the same lock.
 */
#include "modules/logs/log_buffer.h"

#include "core/fs.h"
#include "core/json.h"
#include "core/log.h"
#include "core/state_file.h"

namespace halvora::logs {

// A 100-byte line from a 20-byte path with the label job=app counts 160 + 120 + (6 + 16) = 302.
int64_t storedBytes(const LogEntry& e) {
  int64_t n = kStoredEntryOverhead + static_cast<int64_t>(e.Line.size() + e.FilePath->size());
  for (const auto& [k, v] : *e.Labels) n += static_cast<int64_t>(k.size() + v.size()) + kStoredLabelOverhead;
  return n;
}

Status LogBuffer::Add(std::vector<LogEntry> entries) {
  // Summed before the lock is taken, as this needs only the caller's entries.
  int64_t incoming = 0, incomingStored = 0;
  for (const auto& e : entries) {
    incoming += static_cast<int64_t>(e.Line.size());
    incomingStored += storedBytes(e);
  }
  std::lock_guard lock(mu_);
  size_t dropped = 0;
  // Both byte bounds are tested against the whole batch, so it goes in entire or is refused.
  while (totalBytes_ + incoming > kMaxBufferBytes || storedBytes_ + incomingStored > kMaxBufferStoredBytes) {
    if (entries_.empty()) {
      storedBytes_ = 0;
      // The queue is empty by now, so the older entries dropped on the way count as lost together
      // with the refused batch.
      if (dropObserver_) dropObserver_(dropped + entries.size());
      return fail("buffer size limit exceeded even after dropping entries");
    }
    dropFront();
    ++dropped;
  }
  if (dropped > 0) consolef("Buffer size limit reached, dropped {} oldest entries\n", dropped);
  for (auto& e : entries) entries_.push_back(std::move(e));
  totalBytes_ += incoming;
  storedBytes_ += incomingStored;
  if (entries_.size() > kMaxBufferEntries) {
    // With 9,990 entries held and 30 added, 20 leave from the front; a batch of more than 10,000
    // loses its own oldest entries too.
    size_t drop = entries_.size() - kMaxBufferEntries;
    for (size_t i = 0; i < drop; ++i) dropFront();
    consolef("Buffer count limit reached, dropped {} oldest entries\n", drop);
    dropped += drop;
  }
  if (dropped > 0 && dropObserver_) dropObserver_(dropped);
  return {};
}

void LogBuffer::dropFront() {
  // Both sums are lowered while the entry is still there to be measured.
  totalBytes_ -= static_cast<int64_t>(entries_.front().Line.size());
  storedBytes_ -= storedBytes(entries_.front());
  entries_.pop_front();
}

std::vector<LogEntry> LogBuffer::GetAll() {
  std::lock_guard lock(mu_);
  std::vector<LogEntry> out(std::make_move_iterator(entries_.begin()), std::make_move_iterator(entries_.end()));
  // Moved-from entries are still elements of the queue, so it has to be cleared.
  entries_.clear();
  totalBytes_ = 0;
  storedBytes_ = 0;
  return out;
}

size_t LogBuffer::Count() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

int64_t LogBuffer::SizeBytes() {
  std::lock_guard lock(mu_);
  return totalBytes_;
}

int64_t LogBuffer::StoredBytes() {
  std::lock_guard lock(mu_);
  return storedBytes_;
}

Result<std::string> encodeBuffer(const std::vector<LogEntry>& entries) {
  return toJson(Value(ValueMap{{"entries", toValue(entries)}}), 2);
}

Result<std::vector<LogEntry>> decodeBuffer(std::string_view text) {
  auto parsed = parseJson(text);
  if (!parsed) return fail(parsed.error());
  BufferDocument document;
  if (auto s = fromValue(*parsed, document, kJsonDocument); !s) return fail(s.error());
  // Entries of one file follow each other: they share its path and labels
  // again, as when they were read, instead of a copy each.
  auto& entries = document.Entries;
  for (size_t i = 1; i < entries.size(); ++i) {
    if (entries[i].FilePath == entries[i - 1].FilePath) entries[i].FilePath = entries[i - 1].FilePath;
    if (entries[i].Labels == entries[i - 1].Labels) entries[i].Labels = entries[i - 1].Labels;
  }
  return std::move(document.Entries);
}

Status LogBuffer::SaveToFile(const std::string& path) {
  std::lock_guard lock(mu_);
  // The entries stay in the buffer: a save writes a copy and takes nothing out.
  std::vector<LogEntry> copy(entries_.begin(), entries_.end());
  auto text = encodeBuffer(copy);
  if (!text) return wrapFail("failed to marshal buffer", text.error());
  if (auto s = mkdirAll(dirName(path), 0755); !s) return wrapFail("failed to write buffer file", s.error());
  if (auto w = atomicWrite(path, *text, 0600); !w) return wrapFail("failed to write buffer file", w.error().error);
  return {};
}

Status LogBuffer::LoadFromFile(const std::string& path) {
  // The file is read before the lock is taken; decoding and replacing run under it.
  auto text = readFile(path, kMaxBufferFileBytes);
  std::lock_guard lock(mu_);
  if (!text) {
    if (text.error().isNotFound()) {
      entries_.clear();
      totalBytes_ = 0;
      storedBytes_ = 0;
      return {};
    }
    return wrapFail("failed to read buffer file", text.error());
  }
  auto entries = decodeBuffer(*text);
  if (!entries) return wrapFail("failed to unmarshal buffer", entries.error());
  entries_.assign(std::make_move_iterator(entries->begin()), std::make_move_iterator(entries->end()));
  // The sums are not part of the file, so they are counted from the loaded entries.
  totalBytes_ = 0;
  storedBytes_ = 0;
  for (const auto& e : entries_) {
    totalBytes_ += static_cast<int64_t>(e.Line.size());
    storedBytes_ += storedBytes(e);
  }
  return {};
}

}  // namespace halvora::logs
