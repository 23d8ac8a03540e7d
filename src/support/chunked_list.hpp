#pragma once
// A list stored in fixed-size chunks that copies share by reference counting. Taking over the first n
// entries of another list shares its full chunks and copies at most one partial chunk, so a list that
// continues an earlier one costs in proportion to what it adds, not to what it has in common.
// A chunk is written only while no other list holds it: writes to a shared chunk copy it first.

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace support {

template <class T, std::size_t kChunkSize>
class ChunkedList {
  static_assert(kChunkSize > 0);

 public:
  using value_type = T;

  ChunkedList() = default;
  ChunkedList(std::initializer_list<T> items) {
    for (const T& item : items) push_back(item);
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  const T& operator[](std::size_t index) const { return chunks_[index / kChunkSize]->items[index % kChunkSize]; }
  const T& back() const { return (*this)[size_ - 1]; }

  void push_back(const T& item) {
    const std::size_t slot = size_ % kChunkSize;
    if (slot == 0) {
      chunks_.push_back(std::make_shared_for_overwrite<Chunk>());
    } else if (chunks_.back().use_count() != 1) {
      chunks_.back() = std::make_shared<Chunk>(*chunks_.back());
    }
    chunks_.back()->items[slot] = item;
    ++size_;
  }

  // Replaces the entry at `index`.
  void set(std::size_t index, const T& item) {
    std::shared_ptr<Chunk>& chunk = chunks_[index / kChunkSize];
    if (chunk.use_count() != 1) chunk = std::make_shared<Chunk>(*chunk);
    chunk->items[index % kChunkSize] = item;
  }

  // Shortens the list to `count` entries; a longer `count` leaves it as it is.
  void resize(std::size_t count) {
    if (count >= size_) return;
    chunks_.resize((count + kChunkSize - 1) / kChunkSize);
    size_ = count;
  }

  void clear() {
    chunks_.clear();
    size_ = 0;
  }

  void reserve(std::size_t count) { chunks_.reserve((count + kChunkSize - 1) / kChunkSize); }

  // Makes this list the first `count` entries of `other` (at most its size), sharing its full chunks.
  void assign_prefix(const ChunkedList& other, std::size_t count) {
    count = std::min(count, other.size_);
    const std::size_t full = count / kChunkSize;
    const std::size_t rest = count % kChunkSize;
    chunks_.clear();
    chunks_.reserve(full + 2);
    chunks_.assign(other.chunks_.begin(), other.chunks_.begin() + static_cast<std::ptrdiff_t>(full));
    if (rest != 0) {
      // The partial chunk is copied: this list writes its next entries into it.
      auto chunk = std::make_shared_for_overwrite<Chunk>();
      const T* source = other.chunks_[full]->items.data();
      std::copy(source, source + rest, chunk->items.data());
      chunks_.push_back(std::move(chunk));
    }
    size_ = count;
  }

  // Calls `visit` with every stretch of consecutive entries, in order.
  template <class Visit>
  void for_each_stretch(Visit visit) const {
    std::size_t left = size_;
    for (const auto& chunk : chunks_) {
      const std::size_t count = std::min(left, kChunkSize);
      visit(std::span<const T>(chunk->items.data(), count));
      left -= count;
    }
  }

  std::vector<T> to_vector() const {
    std::vector<T> out;
    out.reserve(size_);
    for_each_stretch([&](std::span<const T> stretch) { out.insert(out.end(), stretch.begin(), stretch.end()); });
    return out;
  }

  // Whether the entry at `index` is stored in the same chunk as that of `other`: the list took it over.
  bool shares_storage_at(const ChunkedList& other, std::size_t index) const {
    return index < size_ && index < other.size_ && chunks_[index / kChunkSize] == other.chunks_[index / kChunkSize];
  }

  friend bool operator==(const ChunkedList& a, const ChunkedList& b) {
    if (a.size_ != b.size_) return false;
    for (std::size_t chunk = 0; chunk < a.chunks_.size(); ++chunk) {
      if (a.chunks_[chunk] == b.chunks_[chunk]) continue;
      const std::size_t count = std::min(kChunkSize, a.size_ - chunk * kChunkSize);
      const T* left = a.chunks_[chunk]->items.data();
      if (!std::equal(left, left + count, b.chunks_[chunk]->items.data())) return false;
    }
    return true;
  }
  friend bool operator==(const ChunkedList& a, const std::vector<T>& b) {
    if (a.size_ != b.size()) return false;
    for (std::size_t index = 0; index < b.size(); ++index)
      if (!(a[index] == b[index])) return false;
    return true;
  }

 private:
  struct Chunk {
    std::array<T, kChunkSize> items;
  };
  std::vector<std::shared_ptr<Chunk>> chunks_;
  std::size_t size_ = 0;
};

}  // namespace support
