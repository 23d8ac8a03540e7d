#pragma once
// A list stored as full chunks of kChunkSize entries, immutable and shared by reference counting
// between lists that start alike, followed by a partial chunk held inline. Taking over the first n
// entries of another list shares its full chunks and copies less than one chunk, so a list that
// continues an earlier one costs in proportion to what it adds, not to what it has in common; and a
// list shorter than one chunk allocates nothing.

#include <algorithm>
#include <array>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

namespace support {

template <class T, std::size_t kChunkSize>
class ChunkedList {
  static_assert(kChunkSize > 0);
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  using value_type = T;

  ChunkedList() = default;
  ChunkedList(std::initializer_list<T> items) {
    for (const T& item : items) push_back(item);
  }

  std::size_t size() const { return full_.size() * kChunkSize + tail_size_; }
  bool empty() const { return size() == 0; }

  const T& operator[](std::size_t index) const {
    const std::size_t chunk = index / kChunkSize;
    return chunk < full_.size() ? (*full_[chunk])[index % kChunkSize] : tail_[index % kChunkSize];
  }
  const T& back() const { return (*this)[size() - 1]; }

  void push_back(const T& item) {
    tail_[tail_size_++] = item;
    if (tail_size_ == kChunkSize) {
      full_.push_back(std::make_shared<const Chunk>(tail_));
      tail_size_ = 0;
    }
  }

  // Replaces the entry at `index`; a shared chunk is copied first.
  void set(std::size_t index, const T& item) {
    const std::size_t chunk = index / kChunkSize;
    if (chunk < full_.size()) {
      auto copy = std::make_shared<Chunk>(*full_[chunk]);
      (*copy)[index % kChunkSize] = item;
      full_.set(chunk, std::move(copy));
    } else {
      tail_[index % kChunkSize] = item;
    }
  }

  // Shortens the list to `count` entries; a longer `count` leaves it as it is.
  void resize(std::size_t count) {
    if (count >= size()) return;
    const std::size_t full = count / kChunkSize;
    if (full < full_.size()) {
      // The chunk that now ends the list becomes the inline partial chunk.
      tail_ = *full_[full];
      full_.resize(full);
    }
    tail_size_ = count % kChunkSize;
  }

  void clear() { resize(0); }

  // Makes this list the first `count` entries of `other` (at most its size), sharing its full chunks.
  void assign_prefix(const ChunkedList& other, std::size_t count) {
    count = std::min(count, other.size());
    const std::size_t full = count / kChunkSize;
    const std::size_t rest = count % kChunkSize;
    full_.assign_prefix(other.full_, full);
    if (rest != 0) {
      const T* source = full < other.full_.size() ? other.full_[full]->data() : other.tail_.data();
      std::copy(source, source + rest, tail_.data());
    }
    tail_size_ = rest;
  }

  // Calls `visit` with every stretch of consecutive entries, in order.
  template <class Visit>
  void for_each_stretch(Visit visit) const {
    for (std::size_t chunk = 0; chunk < full_.size(); ++chunk) visit(std::span<const T>(full_[chunk]->data(), kChunkSize));
    if (tail_size_ > 0) visit(std::span<const T>(tail_.data(), tail_size_));
  }

  std::vector<T> to_vector() const {
    std::vector<T> out;
    out.reserve(size());
    for_each_stretch([&](std::span<const T> stretch) { out.insert(out.end(), stretch.begin(), stretch.end()); });
    return out;
  }

  // Whether the entry at `index` lies in a chunk shared with `other`: this list took it over.
  bool shares_storage_at(const ChunkedList& other, std::size_t index) const {
    const std::size_t chunk = index / kChunkSize;
    return chunk < full_.size() && chunk < other.full_.size() && full_[chunk] == other.full_[chunk];
  }

  friend bool operator==(const ChunkedList& a, const ChunkedList& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t chunk = 0; chunk < a.full_.size(); ++chunk) {
      if (a.full_[chunk] != b.full_[chunk] && *a.full_[chunk] != *b.full_[chunk]) return false;
    }
    return std::equal(a.tail_.begin(), a.tail_.begin() + static_cast<std::ptrdiff_t>(a.tail_size_), b.tail_.begin());
  }
  friend bool operator==(const ChunkedList& a, const std::vector<T>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t index = 0; index < b.size(); ++index)
      if (!(a[index] == b[index])) return false;
    return true;
  }

 private:
  using Chunk = std::array<T, kChunkSize>;
  using ChunkHandle = std::shared_ptr<const Chunk>;

  // The handles of the full chunks: the first few inline, so that a short list allocates only its
  // chunks.
  class ChunkHandles {
   public:
    static constexpr std::size_t kInline = 4;

    std::size_t size() const { return size_; }
    const ChunkHandle& operator[](std::size_t index) const {
      return index < kInline ? inline_[index] : more_[index - kInline];
    }
    void set(std::size_t index, ChunkHandle handle) {
      (index < kInline ? inline_[index] : more_[index - kInline]) = std::move(handle);
    }
    void push_back(ChunkHandle handle) {
      if (size_ < kInline) {
        inline_[size_] = std::move(handle);
      } else {
        more_.push_back(std::move(handle));
      }
      ++size_;
    }
    void resize(std::size_t count) {
      for (std::size_t index = count; index < std::min(size_, kInline); ++index) inline_[index].reset();
      more_.resize(count > kInline ? count - kInline : 0);
      size_ = std::min(size_, count);
    }
    void assign_prefix(const ChunkHandles& other, std::size_t count) {
      const std::size_t inline_count = std::min(count, kInline);
      for (std::size_t index = 0; index < inline_count; ++index) inline_[index] = other.inline_[index];
      for (std::size_t index = inline_count; index < std::min(size_, kInline); ++index) inline_[index].reset();
      if (count > kInline) {
        more_.assign(other.more_.begin(), other.more_.begin() + static_cast<std::ptrdiff_t>(count - kInline));
      } else {
        more_.clear();
      }
      size_ = count;
    }

   private:
    std::array<ChunkHandle, kInline> inline_;
    std::vector<ChunkHandle> more_;
    std::size_t size_ = 0;
  };

  ChunkHandles full_;
  Chunk tail_;  // the partial chunk after the full ones
  std::size_t tail_size_ = 0;
};

}  // namespace support
