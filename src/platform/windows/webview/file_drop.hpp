#pragma once

#include <ole2.h>
#include <windows.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "core/app/system_events.hpp"

namespace vantor::windows_edition {

// The drop target of a top-level window: files dragged from Explorer (or any program that
// offers CF_HDROP) reach the shell instead of the page, which only sees the drag overlay
// switched on and off. Anything else dragged over the window is refused here. The web view
// takes no external drop of its own (its controller is told so), so this is the only place
// files land.
//
// `report` receives files_entered, files_over, files_left and files_dropped (with each
// dropped path as UTF-8 text), as the Linux edition reports them.
//
// Threads: the UI thread, which must have called OleInitialize; OLE calls the methods there
// during a drag. Registered with RegisterDragDrop, which holds a reference until
// RevokeDragDrop.
class FileDropTarget final : public IDropTarget {
 public:
  using Report = std::function<void(const WindowEvent&)>;
  explicit FileDropTarget(Report report);

  // IUnknown
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;

  // IDropTarget
  HRESULT STDMETHODCALLTYPE DragEnter(IDataObject* data, DWORD key_state, POINTL point,
                                      DWORD* effect) override;
  HRESULT STDMETHODCALLTYPE DragOver(DWORD key_state, POINTL point, DWORD* effect) override;
  HRESULT STDMETHODCALLTYPE DragLeave() override;
  HRESULT STDMETHODCALLTYPE Drop(IDataObject* data, DWORD key_state, POINTL point,
                                 DWORD* effect) override;

  // Stops reporting (the window is going); OLE may still hold the object a while.
  void disconnect() { report_ = nullptr; }

 private:
  ~FileDropTarget() = default;
  void report(WindowEvent::Kind kind, std::vector<std::string> paths = {});

  std::atomic<ULONG> references_{1};
  Report report_;
  bool inside_ = false;  // a drag of files is over the window
};

// The files a data object carries as CF_HDROP, as UTF-8 paths; nothing when it carries none.
std::vector<std::string> dropped_paths(IDataObject* data);
bool carries_files(IDataObject* data);

// Registers a new drop target on `window`; RevokeDragDrop on the window lets it go.
// The returned pointer is not owned by the caller (disconnect it before revoking).
FileDropTarget* take_file_drops(HWND window, FileDropTarget::Report report);

}  // namespace vantor::windows_edition
