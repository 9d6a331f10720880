/*
 * Turns OLE's drag callbacks on a window into WindowEvent reports about files. DragEnter asks the
 * data object once whether it offers a file list and keeps the answer in `inside_`; DragOver,
 * DragLeave and Drop go by that flag alone. The paths are read only on Drop, through
 * dropped_paths. take_file_drops creates the target and leaves its lifetime to OLE's reference.
 */
#include "platform/windows/webview/file_drop.hpp"

#include <shellapi.h>

#include <utility>

#include "core/text/path_text.hpp"

namespace vantor::windows_edition {
namespace {

FORMATETC file_list_format() {
  return FORMATETC{CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
}

}  // namespace

bool carries_files(IDataObject* data) {
  FORMATETC format = file_list_format();
  // Compared with S_OK itself, since SUCCEEDED would also take S_FALSE for a yes.
  return data != nullptr && data->QueryGetData(&format) == S_OK;
}

std::vector<std::string> dropped_paths(IDataObject* data) {
  std::vector<std::string> paths;
  if (data == nullptr)
    return paths;
  FORMATETC format = file_list_format();
  STGMEDIUM medium{};
  if (FAILED(data->GetData(&format, &medium)))
    return paths;
  if (medium.tymed == TYMED_HGLOBAL && medium.hGlobal != nullptr) {
    if (auto drop = static_cast<HDROP>(::GlobalLock(medium.hGlobal))) {
      // This index asks for the number of files instead of a name.
      const UINT count = ::DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
      for (UINT i = 0; i < count; ++i) {
        // The length leaves out the terminating null, hence the extra element: an 8-character path
        // needs a buffer of 9, the call reports 8 copied, and resize drops the null again. A copy
        // that fails reports 0, so the name becomes empty and is skipped.
        const UINT length = ::DragQueryFileW(drop, i, nullptr, 0);
        std::wstring name(length + 1, L'\0');
        const UINT copied = ::DragQueryFileW(drop, i, name.data(), length + 1);
        name.resize(copied);
        if (!name.empty())
          paths.push_back(path_text(std::filesystem::path(name)));
      }
      ::GlobalUnlock(medium.hGlobal);
    }
  }
  ::ReleaseStgMedium(&medium);
  return paths;
}

FileDropTarget::FileDropTarget(Report report) : report_(std::move(report)) {}

HRESULT STDMETHODCALLTYPE FileDropTarget::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr)
    return E_POINTER;
  if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDropTarget)) {
    *object = static_cast<IDropTarget*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE FileDropTarget::AddRef() {
  return ++references_;
}

ULONG STDMETHODCALLTYPE FileDropTarget::Release() {
  // The count is kept in a local because the member is gone once the object deletes itself.
  const ULONG left = --references_;
  if (left == 0)
    delete this;
  return left;
}

void FileDropTarget::report(WindowEvent::Kind kind, std::vector<std::string> paths) {
  if (report_)
    report_(WindowEvent{kind, std::move(paths)});
}

HRESULT STDMETHODCALLTYPE FileDropTarget::DragEnter(IDataObject* data, DWORD, POINTL,
                                                    DWORD* effect) {
  if (effect == nullptr)
    return E_INVALIDARG;
  if (!carries_files(data)) {
    *effect = DROPEFFECT_NONE;
    return S_OK;
  }
  inside_ = true;
  *effect = DROPEFFECT_COPY;
  report(WindowEvent::Kind::files_entered);
  return S_OK;
}

HRESULT STDMETHODCALLTYPE FileDropTarget::DragOver(DWORD, POINTL, DWORD* effect) {
  if (effect == nullptr)
    return E_INVALIDARG;
  if (!inside_) {
    *effect = DROPEFFECT_NONE;
    return S_OK;
  }
  *effect = DROPEFFECT_COPY;
  report(WindowEvent::Kind::files_over);
  return S_OK;
}

HRESULT STDMETHODCALLTYPE FileDropTarget::DragLeave() {
  if (inside_) {
    inside_ = false;
    report(WindowEvent::Kind::files_left);
  }
  return S_OK;
}

HRESULT STDMETHODCALLTYPE FileDropTarget::Drop(IDataObject* data, DWORD, POINTL, DWORD* effect) {
  if (effect == nullptr)
    return E_INVALIDARG;
  if (!inside_) {
    *effect = DROPEFFECT_NONE;
    return S_OK;
  }
  // OLE ends a drag with either DragLeave or Drop, not both, so each has to clear the flag.
  inside_ = false;
  // Every dropped path goes on, documents or not: the opener reports the ones it cannot
  // open instead of their vanishing here.
  std::vector<std::string> paths = dropped_paths(data);
  *effect = DROPEFFECT_COPY;
  report(WindowEvent::Kind::files_dropped, std::move(paths));
  return S_OK;
}

FileDropTarget* take_file_drops(HWND window, FileDropTarget::Report report) {
  auto* target = new FileDropTarget(std::move(report));
  const HRESULT registered = ::RegisterDragDrop(window, target);
  // After a failed registration this drops the last reference and deletes the target, so the
  // pointer must not be handed out then.
  target->Release();  // RegisterDragDrop holds its own reference when it succeeds
  return SUCCEEDED(registered) ? target : nullptr;
}

}  // namespace vantor::windows_edition
