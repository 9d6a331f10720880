// The streams the web view reads bodies from: what a Read, Seek and Stat give.

#include <gtest/gtest.h>

#include <string>

#include "platform/windows/webview/site_stream.hpp"
#include "webview2_doubles.hpp"

namespace vantor::windows_edition::testing {
namespace {

std::string read_some(IStream* stream, ULONG wanted, HRESULT expected_result) {
  std::string out(wanted, '\0');
  ULONG got = 0;
  EXPECT_EQ(stream->Read(out.data(), wanted, &got), expected_result);
  out.resize(got);
  return out;
}

std::uint64_t seek(IStream* stream, std::int64_t move, DWORD origin, HRESULT expected_result) {
  LARGE_INTEGER distance{};
  distance.QuadPart = move;
  ULARGE_INTEGER position{};
  EXPECT_EQ(stream->Seek(distance, origin, &position), expected_result);
  return position.QuadPart;
}

TEST(SiteStream, BytesStreamReadsSeeksAndStatsLikeAMemoryStream) {
  ComPtr<IStream> stream = make_bytes_stream(make_bytes("hello world"));
  STATSTG stat{};
  ASSERT_EQ(stream->Stat(&stat, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(stat.cbSize.QuadPart, 11u);
  EXPECT_EQ(read_some(stream.Get(), 4, S_OK), "hell");
  EXPECT_EQ(seek(stream.Get(), -5, STREAM_SEEK_END, S_OK), 6u);
  EXPECT_EQ(read_some(stream.Get(), 10, S_FALSE), "world");
  EXPECT_EQ(seek(stream.Get(), 100, STREAM_SEEK_SET, S_OK), 100u);
  EXPECT_EQ(read_some(stream.Get(), 4, S_FALSE), "");
  seek(stream.Get(), -1, STREAM_SEEK_SET, STG_E_INVALIDFUNCTION);
  EXPECT_EQ(seek(stream.Get(), 0, STREAM_SEEK_SET, S_OK), 0u);
  EXPECT_EQ(read_stream(stream.Get(), 3), "hello world");
  ULONG written = 1;
  EXPECT_EQ(stream->Write("x", 1, &written), STG_E_ACCESSDENIED);
  EXPECT_EQ(written, 0u);
}

TEST(SiteStream, ResponseBodyStreamGoesFrontToBackOnly) {
  ComPtr<IStream> stream = make_response_body_stream(ResponseBody(std::string("0123456789")));
  EXPECT_EQ(read_some(stream.Get(), 3, S_OK), "012");
  // Asking where it stands is fine; going anywhere else is not.
  EXPECT_EQ(seek(stream.Get(), 0, STREAM_SEEK_CUR, S_OK), 3u);
  EXPECT_EQ(seek(stream.Get(), 3, STREAM_SEEK_SET, S_OK), 3u);
  seek(stream.Get(), 0, STREAM_SEEK_SET, STG_E_INVALIDFUNCTION);
  seek(stream.Get(), 0, STREAM_SEEK_END, STG_E_INVALIDFUNCTION);
  EXPECT_EQ(read_some(stream.Get(), 20, S_FALSE), "3456789");
  EXPECT_EQ(read_some(stream.Get(), 20, S_FALSE), "");
}

TEST(SiteStream, StreamsAreFreeThreaded) {
  // The web view reads bodies on threads of its own: the free-threaded marshaler must answer
  // for the stream, so COM hands the same object to every apartment instead of a proxy.
  // What the system's free-threaded marshaler names as its unmarshaler.
  ComPtr<IUnknown> reference;
  ASSERT_EQ(CoCreateFreeThreadedMarshaler(nullptr, reference.GetAddressOf()), S_OK);
  ComPtr<IMarshal> reference_marshal;
  ASSERT_EQ(reference->QueryInterface(IID_IMarshal,
                                      reinterpret_cast<void**>(reference_marshal.GetAddressOf())),
            S_OK);
  CLSID free_unmarshaler{};
  ASSERT_EQ(reference_marshal->GetUnmarshalClass(IID_IUnknown, reference.Get(), MSHCTX_INPROC,
                                                 nullptr, MSHLFLAGS_NORMAL, &free_unmarshaler),
            S_OK);
  for (ComPtr<IStream> stream : {make_bytes_stream(make_bytes("x")),
                                 make_response_body_stream(ResponseBody(std::string("x")))}) {
    ComPtr<IMarshal> marshal;
    ASSERT_EQ(
        stream->QueryInterface(IID_IMarshal, reinterpret_cast<void**>(marshal.GetAddressOf())),
        S_OK);
    CLSID unmarshaler{};
    ASSERT_EQ(marshal->GetUnmarshalClass(IID_IStream, stream.Get(), MSHCTX_INPROC, nullptr,
                                         MSHLFLAGS_NORMAL, &unmarshaler),
              S_OK);
    EXPECT_EQ(unmarshaler, free_unmarshaler);
    ComPtr<IUnknown> agile;
    EXPECT_EQ(
        stream->QueryInterface(IID_IAgileObject, reinterpret_cast<void**>(agile.GetAddressOf())),
        S_OK);
  }
}

}  // namespace
}  // namespace vantor::windows_edition::testing
