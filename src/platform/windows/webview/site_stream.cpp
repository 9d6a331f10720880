#include "platform/windows/webview/site_stream.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

namespace vantor::windows_edition {
namespace {

// What every read-only stream of ours shares: reference counting, the free-threaded
// marshaler (the web view reads a body on a thread of its own, so the stream must never be
// tied to the apartment that made it), and refusals of everything that writes.
class ReadOnlyStream : public IStream {
 public:
  ReadOnlyStream(const ReadOnlyStream&) = delete;
  ReadOnlyStream& operator=(const ReadOnlyStream&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** out) override {
    if (out == nullptr)
      return E_POINTER;
    *out = nullptr;
    if (id == IID_IUnknown || id == IID_ISequentialStream || id == IID_IStream ||
        id == IID_IAgileObject) {
      *out = static_cast<IStream*>(this);
      AddRef();
      return S_OK;
    }
    if (id == IID_IMarshal && marshaler_)
      return marshaler_->QueryInterface(id, out);
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0)
      delete this;
    return left;
  }

  HRESULT STDMETHODCALLTYPE Write(const void*, ULONG, ULONG* written) override {
    if (written != nullptr)
      *written = 0;
    return STG_E_ACCESSDENIED;
  }
  HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER) override { return STG_E_ACCESSDENIED; }
  HRESULT STDMETHODCALLTYPE CopyTo(IStream* target, ULARGE_INTEGER count, ULARGE_INTEGER* read,
                                   ULARGE_INTEGER* written) override {
    if (target == nullptr)
      return STG_E_INVALIDPOINTER;
    std::byte piece[64 * 1024];
    std::uint64_t left = count.QuadPart;
    std::uint64_t moved_in = 0;
    std::uint64_t moved_out = 0;
    HRESULT result = S_OK;
    while (left > 0) {
      ULONG got = 0;
      result = Read(piece, static_cast<ULONG>(std::min<std::uint64_t>(left, sizeof piece)), &got);
      if (FAILED(result) || got == 0)
        break;
      moved_in += got;
      ULONG put = 0;
      result = target->Write(piece, got, &put);
      moved_out += put;
      if (FAILED(result) || put != got)
        break;
      left -= got;
    }
    if (read != nullptr)
      read->QuadPart = moved_in;
    if (written != nullptr)
      written->QuadPart = moved_out;
    return FAILED(result) ? result : S_OK;
  }
  HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Revert() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return STG_E_INVALIDFUNCTION;
  }
  HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return STG_E_INVALIDFUNCTION;
  }
  HRESULT STDMETHODCALLTYPE Stat(STATSTG* out, DWORD) override {
    if (out == nullptr)
      return STG_E_INVALIDPOINTER;
    *out = STATSTG{};
    out->type = STGTY_STREAM;
    out->cbSize.QuadPart = total_size();
    out->grfMode = STGM_READ;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(IStream** out) override {
    if (out != nullptr)
      *out = nullptr;
    return E_NOTIMPL;
  }

 protected:
  ReadOnlyStream() {
    // Aggregated: the marshaler answers IMarshal for us and hands out this very object in
    // every apartment. Without it COM would route each Read back to the making thread.
    (void)CoCreateFreeThreadedMarshaler(static_cast<IStream*>(this), marshaler_.GetAddressOf());
  }
  virtual ~ReadOnlyStream() = default;
  virtual std::uint64_t total_size() const = 0;

  // The answer a read gives when it filled `got` of `wanted` bytes.
  static HRESULT read_result(ULONG got, ULONG wanted) { return got == wanted ? S_OK : S_FALSE; }

 private:
  std::atomic<ULONG> references_{1};
  ComPtr<IUnknown> marshaler_;
};

// The new position a Seek asks for, or nothing when it lies before the start.
std::optional<std::uint64_t> seek_target(LARGE_INTEGER move, DWORD origin, std::uint64_t position,
                                         std::uint64_t size) {
  std::int64_t base = 0;
  switch (origin) {
    case STREAM_SEEK_SET:
      base = 0;
      break;
    case STREAM_SEEK_CUR:
      base = static_cast<std::int64_t>(position);
      break;
    case STREAM_SEEK_END:
      base = static_cast<std::int64_t>(size);
      break;
    default:
      return std::nullopt;
  }
  const std::int64_t target = base + move.QuadPart;
  if (target < 0)
    return std::nullopt;
  return static_cast<std::uint64_t>(target);
}

class ResponseBodyStream final : public ReadOnlyStream {
 public:
  explicit ResponseBodyStream(ResponseBody body) : size_(body.size()), body_(std::move(body)) {}

  HRESULT STDMETHODCALLTYPE Read(void* into, ULONG wanted, ULONG* read) override {
    if (read != nullptr)
      *read = 0;
    if (into == nullptr)
      return STG_E_INVALIDPOINTER;
    std::lock_guard lock(mutex_);
    auto* out = static_cast<std::byte*>(into);
    ULONG got = 0;
    // The body answers a piece at a time; the caller asked for as much as fits.
    while (got < wanted) {
      const auto piece = body_.read(std::span<std::byte>(out + got, wanted - got));
      if (!piece) {
        if (read != nullptr)
          *read = got;
        return STG_E_READFAULT;
      }
      if (*piece == 0)
        break;
      got += static_cast<ULONG>(*piece);
    }
    position_ += got;
    if (read != nullptr)
      *read = got;
    return read_result(got, wanted);
  }

  // The body goes front to back only: a Seek may ask where it stands, nothing else.
  HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin,
                                 ULARGE_INTEGER* position) override {
    std::lock_guard lock(mutex_);
    const auto target = seek_target(move, origin, position_, size_);
    if (!target || *target != position_)
      return STG_E_INVALIDFUNCTION;
    if (position != nullptr)
      position->QuadPart = position_;
    return S_OK;
  }

 protected:
  std::uint64_t total_size() const override { return size_; }

 private:
  const std::uint64_t size_;
  std::mutex mutex_;
  ResponseBody body_;
  std::uint64_t position_ = 0;
};

class BytesStream final : public ReadOnlyStream {
 public:
  explicit BytesStream(SharedBytes bytes) : bytes_(std::move(bytes)) {}

  HRESULT STDMETHODCALLTYPE Read(void* into, ULONG wanted, ULONG* read) override {
    if (read != nullptr)
      *read = 0;
    if (into == nullptr)
      return STG_E_INVALIDPOINTER;
    std::lock_guard lock(mutex_);
    if (!viewed_) {
      view_ = bytes_ ? bytes_->view() : std::span<const std::byte>();
      viewed_ = true;
      // A view that is shorter than the size the bytes claim would end the body early,
      // which the page sees as a failed fetch: better than bytes from nowhere.
      if (bytes_ && view_.size() != bytes_->size())
        return STG_E_READFAULT;
    }
    const std::uint64_t left = position_ < view_.size() ? view_.size() - position_ : 0;
    const auto got = static_cast<ULONG>(std::min<std::uint64_t>(left, wanted));
    if (got > 0)  // a position past the end (a Seek may put it there) reads nothing
      std::copy_n(view_.data() + position_, got, static_cast<std::byte*>(into));
    position_ += got;
    if (read != nullptr)
      *read = got;
    return read_result(got, wanted);
  }

  HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin,
                                 ULARGE_INTEGER* position) override {
    std::lock_guard lock(mutex_);
    const auto target = seek_target(move, origin, position_, total_size());
    if (!target)
      return STG_E_INVALIDFUNCTION;
    position_ = *target;
    if (position != nullptr)
      position->QuadPart = position_;
    return S_OK;
  }

 protected:
  std::uint64_t total_size() const override { return bytes_ ? bytes_->size() : 0; }

 private:
  const SharedBytes bytes_;
  std::mutex mutex_;
  bool viewed_ = false;
  std::span<const std::byte> view_;
  std::uint64_t position_ = 0;
};

}  // namespace

ComPtr<IStream> make_response_body_stream(ResponseBody body) {
  ComPtr<IStream> stream;
  stream.Attach(new ResponseBodyStream(std::move(body)));
  return stream;
}

ComPtr<IStream> make_bytes_stream(SharedBytes bytes) {
  ComPtr<IStream> stream;
  stream.Attach(new BytesStream(std::move(bytes)));
  return stream;
}

}  // namespace vantor::windows_edition
