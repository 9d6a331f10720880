// The drop target of the windows, called as OLE calls it during a drag, with data objects
// that carry what Explorer's carry (CF_HDROP) or only text.
#include "platform/windows/webview/file_drop.hpp"

#include <gtest/gtest.h>
#include <shlobj.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/windows/system/wide_text.hpp"

namespace vantor::windows_edition {
namespace {

// A data object offering one format as an HGLOBAL: a file list (DROPFILES followed by the
// wide names, each ended by a zero, the list by another) or a text.
class FixedDataObject final : public IDataObject {
 public:
  // Builds the block in two passes: the first loop counts characters, the second copies them
  // behind the header. For the single name C:\a.docx that is 1 + 9 + 1 = 11 wide characters, 22
  // bytes after the DROPFILES.
  static FixedDataObject* files(const std::vector<std::wstring>& names) {
    // Starts at one for the zero that ends the list, so an empty list still gets its terminator.
    std::size_t characters = 1;
    for (const auto& name : names)
      characters += name.size() + 1;
    const std::size_t bytes = sizeof(DROPFILES) + characters * sizeof(wchar_t);
    // GHND memory is movable, so it needs GlobalLock to yield a pointer, and zero-filled, so the
    // header fields not set below read as zero.
    HGLOBAL memory = ::GlobalAlloc(GHND, bytes);
    auto* header = static_cast<DROPFILES*>(::GlobalLock(memory));
    // A byte offset from the start of the header to the first name, not a pointer.
    header->pFiles = sizeof(DROPFILES);
    header->fWide = TRUE;
    // Goes through char* so that the header's size is added in bytes and not in wide characters.
    auto* cursor = reinterpret_cast<wchar_t*>(reinterpret_cast<char*>(header) + sizeof(DROPFILES));
    for (const auto& name : names) {
      std::memcpy(cursor, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
      cursor += name.size() + 1;
    }
    *cursor = L'\0';
    ::GlobalUnlock(memory);
    // The new object owns the memory from here on. The caller holds its one reference and must
    // Release it.
    return new FixedDataObject(CF_HDROP, memory);
  }
  static FixedDataObject* text(const std::wstring& text) {
    const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
    HGLOBAL memory = ::GlobalAlloc(GHND, bytes);
    std::memcpy(::GlobalLock(memory), text.c_str(), bytes);
    ::GlobalUnlock(memory);
    return new FixedDataObject(CF_UNICODETEXT, memory);
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    // Each interface handed out carries its own reference. On refusal the out pointer is cleared,
    // as COM requires.
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDataObject)) {
      *object = static_cast<IDataObject*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is copied first because the member is gone after the delete. It is a plain
    // integer, so references must be taken and dropped on one thread.
    const ULONG left = --references_;
    if (left == 0)
      delete this;
    return left;
  }
  // Answers only what QueryGetData accepts, and counts only the copies really handed out.
  HRESULT STDMETHODCALLTYPE GetData(FORMATETC* format, STGMEDIUM* medium) override {
    if (QueryGetData(format) != S_OK)
      return DV_E_FORMATETC;
    // A copy the receiver releases with ReleaseStgMedium, as OLE's own objects hand out.
    const SIZE_T size = ::GlobalSize(memory_);
    HGLOBAL copy = ::GlobalAlloc(GHND, size);
    std::memcpy(::GlobalLock(copy), ::GlobalLock(memory_), size);
    ::GlobalUnlock(memory_);
    ::GlobalUnlock(copy);
    medium->tymed = TYMED_HGLOBAL;
    medium->hGlobal = copy;
    // With no release object set, ReleaseStgMedium frees the copy itself. The original stays with
    // this object, so GetData can be called repeatedly.
    medium->pUnkForRelease = nullptr;
    ++handed_out_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDataHere(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryGetData(FORMATETC* format) override {
    // tymed is a set of flags: a request for TYMED_HGLOBAL together with TYMED_ISTREAM is accepted
    // too. Aspect and index are not looked at.
    return format != nullptr && format->cfFormat == format_ && (format->tymed & TYMED_HGLOBAL)
               ? S_OK
               : DV_E_FORMATETC;
  }
  HRESULT STDMETHODCALLTYPE GetCanonicalFormatEtc(FORMATETC*, FORMATETC* out) override {
    // OLE wants this field null even when the call is not implemented.
    out->ptd = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EnumFormatEtc(DWORD, IEnumFORMATETC**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override {
    return OLE_E_ADVISENOTSUPPORTED;
  }
  HRESULT STDMETHODCALLTYPE DUnadvise(DWORD) override { return OLE_E_ADVISENOTSUPPORTED; }
  HRESULT STDMETHODCALLTYPE EnumDAdvise(IEnumSTATDATA**) override {
    return OLE_E_ADVISENOTSUPPORTED;
  }

  int handed_out() const { return handed_out_; }

 private:
  FixedDataObject(CLIPFORMAT format, HGLOBAL memory) : format_(format), memory_(memory) {}
  // Private, like the constructor, so objects live only on the heap and end only through Release.
  ~FixedDataObject() { ::GlobalFree(memory_); }
  ULONG references_ = 1;
  CLIPFORMAT format_;
  HGLOBAL memory_;
  int handed_out_ = 0;
};

using Kind = WindowEvent::Kind;

// GoogleTest makes a new fixture for each test, so every test starts with an empty event list and
// a target that has seen no drag.
struct DropFixture : ::testing::Test {
  std::vector<WindowEvent> events;
  FileDropTarget* target =
      new FileDropTarget([this](const WindowEvent& e) { events.push_back(e); });
  ~DropFixture() override { target->Release(); }

  std::vector<Kind> kinds() const {
    std::vector<Kind> out;
    for (const auto& event : events)
      out.push_back(event.kind);
    return out;
  }
};

TEST_F(DropFixture, FilesDraggedInAndOutSwitchTheOverlayOnAndOff) {
  FixedDataObject* data = FixedDataObject::files({L"C:\\docs\\a.docx"});
  // The effect goes both ways: in, what the source allows; out, what the target chose. Of the
  // three offered here only copy may remain.
  DWORD effect = DROPEFFECT_COPY | DROPEFFECT_MOVE | DROPEFFECT_LINK;
  ASSERT_EQ(target->DragEnter(data, MK_LBUTTON, POINTL{10, 10}, &effect), S_OK);
  EXPECT_EQ(effect, static_cast<DWORD>(DROPEFFECT_COPY));
  // Set again before each call, since the previous one wrote its answer into it.
  effect = DROPEFFECT_COPY | DROPEFFECT_MOVE;
  ASSERT_EQ(target->DragOver(MK_LBUTTON, POINTL{12, 12}, &effect), S_OK);
  EXPECT_EQ(effect, static_cast<DWORD>(DROPEFFECT_COPY));
  ASSERT_EQ(target->DragLeave(), S_OK);
  EXPECT_EQ(kinds(), (std::vector<Kind>{Kind::files_entered, Kind::files_over, Kind::files_left}));
  // Nothing was read from a drag that did not drop.
  EXPECT_EQ(data->handed_out(), 0);
  data->Release();
}

TEST_F(DropFixture, DroppedFilesArriveAsUtf8PathsInTheirOrder) {
  const std::vector<std::wstring> names = {L"C:\\문서\\보고서.hwpx", L"D:\\a b\\notes.txt",
                                           L"\\\\server\\share\\표.xlsx"};
  FixedDataObject* data = FixedDataObject::files(names);
  DWORD effect = DROPEFFECT_COPY;
  target->DragEnter(data, MK_LBUTTON, POINTL{0, 0}, &effect);
  effect = DROPEFFECT_COPY | DROPEFFECT_MOVE;
  ASSERT_EQ(target->Drop(data, MK_LBUTTON, POINTL{0, 0}, &effect), S_OK);
  EXPECT_EQ(effect, static_cast<DWORD>(DROPEFFECT_COPY));
  // No files_over is expected, as DragOver was not called. The assertion must stop the test on a
  // mismatch, because back() below needs a non-empty list.
  ASSERT_EQ(kinds(), (std::vector<Kind>{Kind::files_entered, Kind::files_dropped}));
  // Every path goes on, documents or not: the opener tells which it could not open.
  EXPECT_EQ(events.back().paths,
            (std::vector<std::string>{"C:\\문서\\보고서.hwpx", "D:\\a b\\notes.txt",
                                      "\\\\server\\share\\표.xlsx"}));
  // A drop ends the drag: no leave follows, and a new drag starts afresh.
  target->DragLeave();
  EXPECT_EQ(events.size(), 2u);
  data->Release();
}

TEST_F(DropFixture, ADragWithoutFilesIsRefusedAndNeverReported) {
  FixedDataObject* data = FixedDataObject::text(L"some text from another program");
  DWORD effect = DROPEFFECT_COPY;
  // The refusal travels in the effect, DROPEFFECT_NONE, while the call itself still succeeds.
  ASSERT_EQ(target->DragEnter(data, MK_LBUTTON, POINTL{0, 0}, &effect), S_OK);
  EXPECT_EQ(effect, static_cast<DWORD>(DROPEFFECT_NONE));
  effect = DROPEFFECT_COPY;
  target->DragOver(MK_LBUTTON, POINTL{1, 1}, &effect);
  EXPECT_EQ(effect, static_cast<DWORD>(DROPEFFECT_NONE));
  // Offering copy again makes the check fail if Drop leaves the effect untouched.
  effect = DROPEFFECT_COPY;
  target->Drop(data, MK_LBUTTON, POINTL{1, 1}, &effect);
  EXPECT_EQ(effect, static_cast<DWORD>(DROPEFFECT_NONE));
  target->DragLeave();
  EXPECT_TRUE(events.empty());
  // Asking for CF_HDROP would not raise this count either, because GetData returns before counting
  // a format it lacks.
  EXPECT_EQ(data->handed_out(), 0);
  data->Release();
}

TEST_F(DropFixture, ADisconnectedTargetReportsNothing) {
  FixedDataObject* data = FixedDataObject::files({L"C:\\a.docx"});
  // Disconnecting silences the callback but gives up no reference of the fixture, whose destructor
  // still releases the target.
  target->disconnect();
  DWORD effect = DROPEFFECT_COPY;
  target->DragEnter(data, MK_LBUTTON, POINTL{0, 0}, &effect);
  target->Drop(data, MK_LBUTTON, POINTL{0, 0}, &effect);
  EXPECT_TRUE(events.empty());
  data->Release();
}

TEST(FileDrop, RegistersOnAWindowOfAnOleThreadAndLetsGoWhenRevoked) {
  // RegisterDragDrop needs OLE initialized on the calling thread; plain COM initialization is not
  // enough.
  ASSERT_TRUE(SUCCEEDED(::OleInitialize(nullptr)));
  // STATIC is a predefined window class, so none has to be registered. The window is never shown.
  const HWND window = ::CreateWindowExW(0, L"STATIC", L"drop", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100,
                                        nullptr, nullptr, ::GetModuleHandleW(nullptr), nullptr);
  ASSERT_NE(window, nullptr);
  FileDropTarget* target = take_file_drops(window, [](const WindowEvent&) {});
  ASSERT_NE(target, nullptr);
  // A second registration on the same window is refused: the first one holds it.
  EXPECT_EQ(::RegisterDragDrop(window, target), DRAGDROP_E_ALREADYREGISTERED);
  // Revoking needs a live window, so it precedes DestroyWindow. It also drops OLE's reference to
  // the target, which is not touched afterwards.
  EXPECT_EQ(::RevokeDragDrop(window), S_OK);
  ::DestroyWindow(window);
  ::OleUninitialize();
}

}  // namespace
}  // namespace vantor::windows_edition
