#include "ui/main/report_window.h"

#include <memory>

#include "core/broadcast/broadcast_main.h"
#include "core/log/jiv_utils.h"
#include "core/log/wox_logger.h"
#include "core/model/jiv_settings.h"
#include "core/title/jiv_metadata.h"
#include "ui/main/frm_stats.h"

platform::os::WindowHandle MessageWnd = 0;

namespace {

std::unique_ptr<platform::os::MessageWindow> g_window;  // main thread
std::string g_trackTitle;                               // main thread

// A title notice reads the source again before the title goes out. Files and
// fixed texts are read here at once; a URL or the relayed stream is read by
// the reader's own thread, which hands the distribution back to this thread
// once the title is in, so the main thread never waits on the network.
void OnTitleChanged() {
  if (MetadataReader) {
    MetadataReader->ReadTitleNow(&TQVXWndProc::DistributeTitle);
    return;
  }
  TQVXWndProc::DistributeTitle();
}

// Every output gets the same title; the updater sends it to those whose last
// accepted title differs.
void SetNewTitles(const std::string& title) {
  if (!PelmorIni) return;
  TOutputsLockGuard lock;
  auto& outputs = PelmorIni->BOutputs();
  for (std::size_t i = 0; i < outputs.Count(); ++i) outputs.Items(i).NewTitle = title;
}

}  // namespace

void TQVXWndProc::Init() {
  if (MessageWnd != 0) return;
  g_window = std::make_unique<platform::os::MessageWindow>(&TQVXWndProc::WndProc);
  MessageWnd = g_window->Handle();
}

void TQVXWndProc::DeInit() {
  if (MessageWnd == 0) return;
  g_window.reset();
  MessageWnd = 0;
}

std::intptr_t TQVXWndProc::WndProc(std::uint32_t msg, std::uintptr_t wParam, std::intptr_t lParam) {
  switch (msg) {
    case MsgOutputEvent:
      WMOutputEvent(wParam, lParam);
      return 0;
    case MsgLogLine:
      LogMessage(LogLineFromParam(lParam), lkError);
      return 0;
    case MsgTitleChanged:
      OnTitleChanged();
      return 0;
    default:
      return 0;
  }
}

void TQVXWndProc::WMOutputEvent(std::uintptr_t wParam, std::intptr_t lParam) { HandleOutputEvent(wParam, lParam); }

void TQVXWndProc::DistributeTitle() {
  StartMetadataReader();
  const std::string title = MetadataReader ? MetadataReader->Title() : std::string();
  g_trackTitle = title;
  // A status window made later takes the title from TrackTitle().
  if (TfrmStats* status = StatusWindowIfMade()) status->TrackTitle(title);
  SetNewTitles(title);
  SetBroadcastTitle(title);
}

const std::string& TQVXWndProc::TrackTitle() { return g_trackTitle; }
