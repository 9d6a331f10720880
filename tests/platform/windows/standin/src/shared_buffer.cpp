/*
 * Backs a buffer with a pagefile mapping and gives out its memory as a raw pointer, as streams and
 * as a mapping handle. SharedBuffer owns the handle and the first view until Close(); lock_ guards
 * both, shared for users and exclusive for Close(). Each BufferStream holds a reference to its
 * buffer and brackets every copy with lock_data() and unlock_data(), so Close() waits for a
 * running copy and later copies get kBufferClosed. PageView maps a second view from a handle it
 * takes over, so closing the buffer leaves that view in place.
 */
#include "shared_buffer.hpp"

#include <algorithm>
#include <cstring>

namespace vantor::standin {
namespace {

// OpenStream's stream: reads and writes the buffer's memory in place at its own position; it
// keeps the buffer alive but fails once the buffer is closed.
class BufferStream : public IStream {
 public:
  explicit BufferStream(Ref<SharedBuffer> buffer) : buffer_(std::move(buffer)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** out) override {
    if (!out)
      return E_POINTER;
    if (id == __uuidof(IUnknown) || id == __uuidof(ISequentialStream) || id == __uuidof(IStream)) {
      *out = static_cast<IStream*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0)
      delete this;
    return left;
  }

  HRESULT STDMETHODCALLTYPE Read(void* into, ULONG count, ULONG* read) override {
    return transfer(into, count, read, false);
  }
  HRESULT STDMETHODCALLTYPE Write(const void* from, ULONG count, ULONG* written) override {
    return transfer(const_cast<void*>(from), count, written, true);
  }
  // With a size of 100, STREAM_SEEK_END and a move of -10 give position 90. A target before the
  // start is refused and leaves the position alone; one past the end is accepted, and transfer()
  // then finds nothing left to move.
  HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin,
                                 ULARGE_INTEGER* position) override {
    std::int64_t base = 0;
    if (origin == STREAM_SEEK_CUR)
      base = static_cast<std::int64_t>(position_);
    else if (origin == STREAM_SEEK_END)
      base = static_cast<std::int64_t>(buffer_->size());
    else if (origin != STREAM_SEEK_SET)
      return STG_E_INVALIDFUNCTION;
    const std::int64_t target = base + move.QuadPart;
    if (target < 0)
      return STG_E_INVALIDFUNCTION;
    position_ = static_cast<std::uint64_t>(target);
    if (position)
      position->QuadPart = position_;
    return S_OK;
  }
  // Works on a closed buffer too, since Close() leaves size_ as it was. No name is ever returned,
  // whatever the flag asks for.
  HRESULT STDMETHODCALLTYPE Stat(STATSTG* stat, DWORD) override {
    if (!stat)
      return STG_E_INVALIDPOINTER;
    *stat = {};
    stat->type = STGTY_STREAM;
    stat->cbSize.QuadPart = buffer_->size();
    return S_OK;
  }
  // The buffer's size is fixed.
  HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER) override { return STG_E_INVALIDFUNCTION; }
  HRESULT STDMETHODCALLTYPE CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*,
                                   ULARGE_INTEGER*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Revert() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return STG_E_INVALIDFUNCTION;
  }
  HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return STG_E_INVALIDFUNCTION;
  }
  // The copy shares the bytes and starts at this position; after that the two positions move
  // apart.
  HRESULT STDMETHODCALLTYPE Clone(IStream** out) override {
    if (!out)
      return E_POINTER;
    auto* copy = new BufferStream(buffer_);
    copy->position_ = position_;
    *out = copy;
    return S_OK;
  }

 private:
  // Private, so that a stream can only end through Release().
  virtual ~BufferStream() = default;

  HRESULT transfer(void* other, ULONG count, ULONG* done, bool write) {
    // Cleared first so that the error returns below report 0 bytes.
    if (done)
      *done = 0;
    if (!other && count > 0)
      return STG_E_INVALIDPOINTER;
    std::uint8_t* data = buffer_->lock_data();
    // lock_data() holds the lock even when it returns null, so this path must unlock too, or the
    // next exclusive acquire would never return.
    if (!data) {
      buffer_->unlock_data();
      return kBufferClosed;
    }
    const std::uint64_t size = buffer_->size();
    // Size 100, position 90 and count 20 leave 10, so 10 bytes move and the result is S_FALSE or
    // STG_E_MEDIUMFULL. The comparison keeps a position past the end from wrapping to a huge
    // unsigned remainder.
    const std::uint64_t left = position_ < size ? size - position_ : 0;
    const auto moved = static_cast<ULONG>(std::min<std::uint64_t>(count, left));
    if (write)
      std::memcpy(data + position_, other, moved);
    else
      std::memcpy(other, data + position_, moved);
    buffer_->unlock_data();
    position_ += moved;
    if (done)
      *done = moved;
    // Like a memory stream: a write that does not fit is a full medium, a short read is S_FALSE.
    if (moved < count)
      return write ? STG_E_MEDIUMFULL : S_FALSE;
    return S_OK;
  }

  // Starts at 1 for the caller: OpenStream and Clone hand out the new stream without an AddRef.
  std::atomic<ULONG> references_{1};
  Ref<SharedBuffer> buffer_;
  std::uint64_t position_ = 0;
};

}  // namespace

HRESULT SharedBuffer::create(std::uint64_t size, Ref<SharedBuffer>& out) {
  if (size == 0)
    return E_INVALIDARG;
  // The size is passed as two 32-bit halves: 0x100000010 becomes high 1 and low 0x10.
  HANDLE mapping =
      CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                         static_cast<DWORD>(size >> 32), static_cast<DWORD>(size), nullptr);
  if (!mapping)
    return E_OUTOFMEMORY;
  void* data = MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, size);
  if (!data) {
    CloseHandle(mapping);
    return E_OUTOFMEMORY;
  }
  // From here the object owns the view and the handle, and its destructor releases them.
  auto buffer = Ref<SharedBuffer>::adopt(new SharedBuffer);
  buffer->mapping_ = mapping;
  buffer->data_ = static_cast<std::uint8_t*>(data);
  buffer->size_ = size;
  out = std::move(buffer);
  return S_OK;
}

SharedBuffer::~SharedBuffer() {
  Close();
}

// size_ is set once in create(), so it is read outside the lock; the lock only covers the check
// for a closed buffer.
HRESULT SharedBuffer::get_Size(UINT64* value) {
  if (!value)
    return E_POINTER;
  AcquireSRWLockShared(&lock_);
  const bool open = data_ != nullptr;
  ReleaseSRWLockShared(&lock_);
  if (!open)
    return kBufferClosed;
  *value = size_;
  return S_OK;
}

// The lock is not held after the return, so the pointer is good only until Close() unmaps the
// view.
HRESULT SharedBuffer::get_Buffer(BYTE** value) {
  if (!value)
    return E_POINTER;
  AcquireSRWLockShared(&lock_);
  *value = data_;
  ReleaseSRWLockShared(&lock_);
  return *value ? S_OK : kBufferClosed;
}

HRESULT SharedBuffer::OpenStream(IStream** value) {
  if (!value)
    return E_POINTER;
  *value = nullptr;
  AcquireSRWLockShared(&lock_);
  const bool open = data_ != nullptr;
  ReleaseSRWLockShared(&lock_);
  if (!open)
    return kBufferClosed;
  *value = new BufferStream(Ref<SharedBuffer>(this));
  return S_OK;
}

// This is the buffer's own handle, not a duplicate: Close() closes it, so the caller must not.
HRESULT SharedBuffer::get_FileMappingHandle(HANDLE* value) {
  if (!value)
    return E_POINTER;
  AcquireSRWLockShared(&lock_);
  *value = mapping_;
  ReleaseSRWLockShared(&lock_);
  return *value ? S_OK : kBufferClosed;
}

// The exclusive lock waits for copies in progress. Nulling both members makes a second call, such
// as the destructor's, a no-op that still succeeds.
HRESULT SharedBuffer::Close() {
  AcquireSRWLockExclusive(&lock_);
  if (data_)
    UnmapViewOfFile(data_);
  if (mapping_)
    CloseHandle(mapping_);
  data_ = nullptr;
  mapping_ = nullptr;
  ReleaseSRWLockExclusive(&lock_);
  return S_OK;
}

// Returns with the shared lock held, even for null; pair each call with unlock_data() on the same
// thread.
std::uint8_t* SharedBuffer::lock_data() {
  AcquireSRWLockShared(&lock_);
  return data_;
}

void SharedBuffer::unlock_data() {
  ReleaseSRWLockShared(&lock_);
}

// The caller owns the duplicate. The shared lock keeps Close() from closing the source handle
// midway.
HANDLE SharedBuffer::duplicate_mapping() {
  AcquireSRWLockShared(&lock_);
  HANDLE copy = nullptr;
  if (mapping_)
    DuplicateHandle(GetCurrentProcess(), mapping_, GetCurrentProcess(), &copy, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
  ReleaseSRWLockShared(&lock_);
  return copy;
}

// Takes over `mapping`, which the destructor closes even if mapping the view failed; data() is
// null in that case.
PageView::PageView(HANDLE mapping, std::uint64_t size, bool writable)
    : mapping_(mapping), size_(size), writable_(writable) {
  const DWORD access = writable ? FILE_MAP_READ | FILE_MAP_WRITE : FILE_MAP_READ;
  data_ = static_cast<std::uint8_t*>(MapViewOfFile(mapping_, access, 0, 0, size_));
}

PageView::~PageView() {
  if (data_)
    UnmapViewOfFile(data_);
  CloseHandle(mapping_);
}

}  // namespace vantor::standin
