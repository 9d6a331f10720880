#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/bridge/messages.hpp"
#include "core/documents/opener.hpp"
#include "core/ports/ports.hpp"
#include "core/shell/shell.hpp"
#include "core/shell/windows.hpp"

namespace vantor {

// What the notices and the error say. The page shows a notice; the window shows the error
// in place of its page.
inline constexpr std::string_view kPageRestartedNotice =
    "페이지가 예기치 않게 멈춰서 다시 표시했습니다.";
inline constexpr std::string_view kDocumentReopenedNotice =
    "페이지가 예기치 않게 멈춰서 다시 표시했습니다. 문서는 마지막으로 저장한 상태로 다시 "
    "열었습니다.";
inline constexpr std::string_view kDocumentNotReopenedNotice =
    "페이지가 예기치 않게 멈춰서 다시 표시했습니다. 문서를 다시 열지 못했습니다.";
inline constexpr std::string_view kPageFailedTitle = "페이지를 표시할 수 없습니다";
inline constexpr std::string_view kPageFailedText =
    "페이지가 1분 사이에 세 번 멈춰서 더 이상 다시 표시하지 않습니다.\n"
    "문서는 마지막으로 저장한 상태로 디스크에 남아 있습니다. 이 창을 닫고 문서를 다시 열어 "
    "주세요.";

// A page that ends this many times within kPageEndWindow is given up.
inline constexpr int kPageEndsBeforeGivingUp = 3;
inline constexpr auto kPageEndWindow = std::chrono::seconds(60);

// What the host does with a window whose page's web process has ended.
enum class PageEndAction {
  ignore,      // no such window (any more)
  reload,      // show the site again (the start URL) at once
  show_error,  // show kPageFailedText instead of a page, for good
};

// Brings a window back after its page's web process died (crashed, killed, out of
// memory): the site is shown again and the document the window showed is opened again
// from disk through the opener, with a notice to the new page saying so. A page that keeps
// dying is not shown again.
//
// Threads: on_page_ended on the UI thread; the document is reopened through `background`
// (a thread of its own unless told otherwise), since the opener must not run there.
class PageRecovery {
 public:
  using Background = std::function<void(std::function<void()>)>;

  PageRecovery(Shell& shell, Ports ports, Windows& windows, Messenger& messenger,
               DocumentOpener& opener, Background background = {});

  PageEndAction on_page_ended(const WindowLabel& label);

 private:
  void reopen(const WindowLabel& label, const std::filesystem::path& path);
  // Pushes the notice when the window's page can take it, else leaves it for the next load.
  void notify(const WindowLabel& label, std::string_view text);

  Shell& shell_;
  Ports ports_;
  Windows& windows_;
  Messenger& messenger_;
  DocumentOpener& opener_;
  Background background_;
};

}  // namespace vantor
