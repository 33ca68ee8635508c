/*
 * Drives the connection wizard in-process through its own widgets and compares what it writes back
 * to a small editor form with the expected text. A test fills the editor, opens the wizard on it,
 * clicks through the pages and reads the editor again, with a snapshot taken beforehand where
 * nothing may change. The kind chosen and the fields of a page are reduced to plain strings, so
 * that tables of cases can cover many addresses. Tests that expect a refusal create the message
 * recorder before the click that causes it. The last tests call the look-up's parsing and URL
 * functions directly, without a network.
 */
#include "ui/dialogs/frm_encoderwizard.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/model/BaseType.h"
#include "core/model/jiv_settings.h"
#include "core/util/wox_utils.h"
#include "tests/support/tcp_stub.h"
#include "ui/controls/WoxPageControl.h"
#include "wizard_test_support.h"

namespace {

using namespace std::chrono_literals;
using wizard_test::EditorFields;
using wizard_test::Messages;

std::string Str(const QString& text) { return text.toStdString(); }
// A label's or button's text as the user reads it (the mnemonic marker gone).
std::string Shown(const QString& text) { return Str(QString(text).remove('&')); }

// The wizard opened on the editor, as the editor opens it.
struct OpenWizard {
  // The editor's fields have to be filled before this runs: the address is taken over while the
  // wizard opens, so a kind is already checked when the constructor returns. Ref_E is set before
  // show() for the same reason.
  explicit OpenWizard(EditorFields& editor) : wizard(&editor) {
    wizard.Ref_E = &editor;
    wizard.show();
  }
  // A member whose Qt parent is the editor, so an OpenWizard has to be declared after its editor
  // and thus go first. In the other order the editor would delete a child that is not on the heap.
  TEncoderWizardFrm wizard;
};

// The kind button the wizard has checked, by its text.
std::string CheckedKind(const TEncoderWizardFrm& w) {
  // Comparing captions instead of button pointers lets the case tables hold plain strings and
  // checks the captions too. A trailing blank stays, as in "Start built-in server ".
  for (QRadioButton* kind :
       {w.rbShoutcast1, w.rbShoutcast2, w.rbIcecast, w.rbWindowsMedia, w.rbBuiltIn, w.rbServerCloud})
    if (kind->isChecked()) return Shown(kind->text());
  // No button is checked, the state of a wizard that was built but not yet shown.
  return "";
}

// What a page shows of the address, one text for every kind of page.
std::string ShownFields(const TEncoderWizardFrm& w, int page) {
  // The parts are joined with "|", and an empty field leaves nothing between two bars: host
  // "sc2.example.net", port 8000, no user, password "pw" and stream id 2 read
  // "sc2.example.net|8000||pw|2".
  switch (page) {
    case 1:
      // The fifth part is the stream id or the mount. "-" says that the field is hidden, which
      // differs from a field that is shown but empty. isHidden() asks about the field's own state,
      // so the answer does not depend on whether its page is in front.
      return Str(w.Edit1->text()) + "|" + std::to_string(w.Edit2->value()) + "|" + Str(w.Edit3->text()) + "|" +
             Str(w.Edit4->text()) + "|" + (w.Edit5->isHidden() ? "-" : Str(w.Edit5->text()));
    // Port, listener limit, and whether the server is for this machine alone ("[IL]") or for
    // others too ("[IA]").
    case 2:
      return std::to_string(w.Edit6->value()) + "|" + std::to_string(w.Edit7->value()) + "|" +
             (w.rbLocalOnly->isChecked() ? "local" : "any");
    // Address, publishing point, user, password. The point is in Edit12 but stands second here, in
    // the order in which it appears in the address.
    case 4:
      return Str(w.Edit9->text()) + "|" + Str(w.Edit12->text()) + "|" + Str(w.Edit10->text()) + "|" +
             Str(w.Edit11->text());
    // The pull page has a port and a client limit: "WMA=8080;5" gives "8080|5".
    case 5:
      return std::to_string(w.Edit13->value()) + "|" + std::to_string(w.Edit14->value());
  }
  // Pages 0, 3 and 6 show no part of an address.
  return "";
}

// The round trip of every kind of address: the wizard parses the editor's
// address, shows its parts, and Finish composes it again; the composed
// address is of the kind chosen.
TEST(TEncoderWizardFrm, EveryKindOfAddressRoundTripsThroughItsPage) {
  struct Case {
    const char* server;
    const char* password;
    const char* kind;     // the kind button checked
    int page;             // the page Next leads to
    const char* shown;    // what that page shows
    const char* composed;  // the address Finish writes
    const char* composedPassword;
    int serverKind;  // GetServerType of it; -1: a built-in server ("[I")
  };
  // The rows pin down where an address is split. The credentials part at the first colon, so
  // "dj:pa:ss" is user "dj" with password "pa:ss". A mount starts at the first slash and keeps the
  // rest ("/a/b.ogg"), while a publishing point is what follows the last one:
  // "wms.example.com/a/pub" gives "wms.example.com/a" and "pub". Without a user the password
  // stands alone for SHOUTcast and Icecast, but keeps its colon for a Windows Media push (":pw").
  const Case cases[] = {
      {"radio.example.com:8000", "secret", "SHOUTcast v1", 1, "radio.example.com|8000||secret|-",
       "radio.example.com:8000", "secret", skShoutcast1},
      {"radio.example.com:8010", "dj:pa:ss", "SHOUTcast v1", 1, "radio.example.com|8010|dj|pa:ss|-",
       "radio.example.com:8010", "dj:pa:ss", skShoutcast1},
      {"10.0.0.7:65535", "", "SHOUTcast v1", 1, "10.0.0.7|65535|||-", "10.0.0.7:65535", "", skShoutcast1},
      {"sc2.example.net:8000,2", "pw", "SHOUTcast v2", 1, "sc2.example.net|8000||pw|2", "sc2.example.net:8000,2",
       "pw", skShoutcast2},
      {"sc2.example.net:9000,17", "admin:pw", "SHOUTcast v2", 1, "sc2.example.net|9000|admin|pw|17",
       "sc2.example.net:9000,17", "admin:pw", skShoutcast2},
      {"ice.example.org:8443/live.mp3", "source:hackme", "Icecast", 1, "ice.example.org|8443|source|hackme|/live.mp3",
       "ice.example.org:8443/live.mp3", "source:hackme", skIcecast},
      {"ice.example.org:8000/a/b.ogg", "x", "Icecast", 1, "ice.example.org|8000||x|/a/b.ogg",
       "ice.example.org:8000/a/b.ogg", "x", skIcecast},
      // A port out of range is no port: the proposal stands.
      {"radio.example.com:70000", "", "SHOUTcast v1", 1, "radio.example.com|8000|||-", "radio.example.com:8000", "",
       skShoutcast1},
      {"radio.example.com:0", "", "SHOUTcast v1", 1, "radio.example.com|8000|||-", "radio.example.com:8000", "",
       skShoutcast1},
      {"[IA]:8000:50", "", "Start built-in server ", 2, "8000|50|any", "[IA]:8000:50", "", -1},
      {"[IL]:9000", "", "Start built-in server ", 2, "9000|0|local", "[IL]:9000", "", -1},
      // A limit of 0 gives the port alone.
      {"[IA]:8001:0", "", "Start built-in server ", 2, "8001|0|any", "[IA]:8001", "", -1},
      {"[IA]:8002:x", "", "Start built-in server ", 2, "8002|0|any", "[IA]:8002", "", -1},
      {"[IA]:8003:5000", "", "Start built-in server ", 2, "8003|1000|any", "[IA]:8003:1000", "", -1},
      {"WMA=http://wms.example.com:8080/pub", "user:pw", "Windows Media Server", 4,
       "http://wms.example.com:8080|pub|user|pw", "WMA=http://wms.example.com:8080/pub", "user:pw", skWMA},
      {"WMA=wms.example.com/a/pub", ":pw", "Windows Media Server", 4, "wms.example.com/a|pub||pw",
       "WMA=wms.example.com/a/pub", ":pw", skWMA},
      {"WMA=8080;5", "", "Windows Media Server", 5, "8080|5", "WMA=8080;5", "", skWMA},
      // Only the first two digits of a limit count.
      {"WMA=8081;123", "", "Windows Media Server", 5, "8081|12", "WMA=8081;12", "", skWMA},
  };
  // A fresh editor and wizard per row, so that no field carries over from the row before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    EditorFields editor;
    editor.ed_server->setText(c.server);
    editor.ed_Password->setText(c.password);
    OpenWizard open(editor);
    TEncoderWizardFrm& w = open.wizard;
    EXPECT_EQ(CheckedKind(w), c.kind);
    // click() on a disabled button does nothing, so without this stop a disabled Next would show
    // up later as a confusing wrong page.
    ASSERT_TRUE(w.Button2->isEnabled());
    w.Button2->click();
    // Both Windows Media pages lie behind page 3, where push or pull is chosen. The test does not
    // touch that choice: the address itself must have set it, so "WMA=8080;5" has to reach page 5
    // and the rows with a publishing point page 4.
    if (c.page >= 4) {
      EXPECT_EQ(w.PageIndex(), 3);
      EXPECT_EQ(Str(w.Button2->text()), "Next >");
      w.Button2->click();
    }
    ASSERT_EQ(w.PageIndex(), c.page);
    EXPECT_EQ(ShownFields(w, c.page), c.shown);
    // The same button serves as Next and Finish, so its caption is checked before the click that
    // writes the address.
    EXPECT_EQ(Str(w.Button2->text()), "Finish");
    w.Button2->click();
    EXPECT_EQ(w.result(), QDialog::Accepted);
    EXPECT_FALSE(w.isVisible());
    EXPECT_EQ(Str(editor.ed_server->text()), c.composed);
    EXPECT_EQ(Str(editor.ed_Password->text()), c.composedPassword);
    const std::string composed = c.composed;
    // Built-in servers are recognised by their prefix alone here; rfind(..., 0) == 0 means "starts
    // with". The other kinds go through GetServerType, which shows that the rest of the program
    // reads the composed address as the kind that was chosen.
    if (c.serverKind < 0) {
      EXPECT_EQ(composed.rfind("[I", 0), 0u);
    } else {
      EXPECT_EQ(GetServerType(composed), c.serverKind);
    }
  }
}

// The proposals of a new output and of an address that lacks its parts.
TEST(TEncoderWizardFrm, ANewOutputAndPartialAddressesOpenWithTheProposals) {
  {
    EditorFields editor;  // a new output: no address
    OpenWizard open(editor);
    TEncoderWizardFrm& w = open.wizard;
    // Without an address SHOUTcast v1 is preselected, which is why Next works at once below.
    EXPECT_EQ(CheckedKind(w), "SHOUTcast v1");
    EXPECT_EQ(w.PageIndex(), 0);
    EXPECT_FALSE(w.Button1->isEnabled());
    w.Button2->click();
    EXPECT_EQ(ShownFields(w, 1), "|8000|||-");
  }
  {
    // Icecast without a port: no address (the host is what stands before a
    // ":"), port 8000; the mount is kept and the user completes the address.
    EditorFields editor;
    editor.ed_server->setText("ice.example.org/live");
    OpenWizard open(editor);
    TEncoderWizardFrm& w = open.wizard;
    EXPECT_EQ(CheckedKind(w), "Icecast");
    w.Button2->click();
    EXPECT_EQ(ShownFields(w, 1), "|8000|||/live");
    // Blanks around the host are dropped when the address is composed, and the proposed port 8000
    // and the mount kept from the old text complete it.
    w.Edit1->setText("  ice.example.org ");
    w.Button2->click();
    EXPECT_EQ(Str(editor.ed_server->text()), "ice.example.org:8000/live");
  }
  for (const auto& [kind, proposal, label] :
       std::vector<std::tuple<const char*, const char*, const char*>>{{"SHOUTcast v2", "1", "Stream ID (SID)"},
                                                                      {"Icecast", "/live", "Mount point"}}) {
    // Choosing a kind of its own proposes its stream id or mount; a mount
    // typed without "/" gets one.
    EditorFields editor;
    OpenWizard open(editor);
    TEncoderWizardFrm& w = open.wizard;
    (std::string(kind) == "Icecast" ? w.rbIcecast : w.rbShoutcast2)->click();
    w.Button2->click();
    EXPECT_EQ(Str(w.Edit5->text()), proposal) << kind;
    EXPECT_EQ(Shown(w.Label6->text()), label) << kind;
    EXPECT_FALSE(w.Edit5->isHidden()) << kind;
    w.Edit1->setText("host.example");
    // The stream id proposal is left alone, so "host.example" ends as "host.example:8000,1"; the
    // mount loses its slash here and must get it back.
    if (std::string(kind) == "Icecast") w.Edit5->setText("stream.ogg");
    w.Button2->click();
    EXPECT_EQ(Str(editor.ed_server->text()),
              std::string(kind) == "Icecast" ? "host.example:8000/stream.ogg" : "host.example:8000,1");
  }
  {
    // A built-in server and a pull start from their own defaults.
    EditorFields editor;
    OpenWizard open(editor);
    TEncoderWizardFrm& w = open.wizard;
    w.rbBuiltIn->click();
    w.Button2->click();
    EXPECT_EQ(ShownFields(w, 2), "8000|50|any");
    EXPECT_TRUE(w.GroupBox1->isHidden());
    // The same wizard goes back and takes another kind. The pull page must then show its own 80
    // and 1, not the 8000 and 50 just seen on the built-in page.
    w.Button1->click();
    w.rbWindowsMedia->click();
    w.Button2->click();
    w.rbPull->setChecked(true);
    w.Button2->click();
    EXPECT_EQ(ShownFields(w, 5), "80|1");
    w.Button2->click();
    EXPECT_EQ(Str(editor.ed_server->text()), "WMA=80;1");
    // Reading the composed text back with the program's own functions shows that both sides agree
    // on the form "port;limit".
    EXPECT_EQ(GetWMAPort(Str(editor.ed_server->text())), 80);
    EXPECT_EQ(GetWMAMaxClients(Str(editor.ed_server->text())), 1);
  }
}

// Bad input: a clear message (caption "Error"), the page stays, the editor
// keeps what it had.
TEST(TEncoderWizardFrm, BadInputIsRefusedWithAMessageAndNothingIsWritten) {
  struct Case {
    const char* what;
    // A pointer to a member, because the table is built before any wizard exists; the loop applies
    // it to the wizard of the current case.
    QRadioButton* TEncoderWizardFrm::*kind;
    std::function<void(TEncoderWizardFrm&)> fill;
    const char* message;
  };
  // Returns a function that fills page 1 later. The captures are copies, since the parameters are
  // gone by the time the loop calls it. A null sid leaves Edit5 alone, whereas "" empties it,
  // which the empty mount case needs.
  auto server = [](const char* address, const char* sid = nullptr, const char* user = "") {
    return [=](TEncoderWizardFrm& w) {
      w.Edit1->setText(address);
      if (sid != nullptr) w.Edit5->setText(sid);
      w.Edit3->setText(user);
    };
  };
  // The counterpart for the push page: address, publishing point and user.
  auto push = [](const char* address, const char* point, const char* user = "") {
    return [=](TEncoderWizardFrm& w) {
      w.Edit9->setText(address);
      w.Edit12->setText(point);
      w.Edit10->setText(user);
    };
  };
  // Most refused characters are separators of the address itself. A user "a:b" with password "pw"
  // would be stored as "a:b:pw" and read back as user "a" with password "b:pw". Input of blanks
  // alone counts as empty, and so does a mount that is just a slash; these get the "Please enter
  // ..." text, while wrong content gets the "valid" one.
  const Case cases[] = {
      {"empty address", &TEncoderWizardFrm::rbShoutcast1, server("   "), "Please enter server address."},
      {"space", &TEncoderWizardFrm::rbShoutcast1, server("radio example.com"), "Please enter a valid server address."},
      {"colon", &TEncoderWizardFrm::rbShoutcast1, server("radio.example.com:8000"),
       "Please enter a valid server address."},
      {"two colons", &TEncoderWizardFrm::rbIcecast, server("a:b:c", "/live"), "Please enter a valid server address."},
      {"comma", &TEncoderWizardFrm::rbShoutcast2, server("a,b", "1"), "Please enter a valid server address."},
      {"slash", &TEncoderWizardFrm::rbShoutcast1, server("host/x"), "Please enter a valid server address."},
      {"user with colon", &TEncoderWizardFrm::rbShoutcast1, server("host", nullptr, "a:b"),
       "The user name must not contain \":\"."},
      {"empty sid", &TEncoderWizardFrm::rbShoutcast2, server("host", " "), "Please enter Stream ID (SID)."},
      {"sid with comma", &TEncoderWizardFrm::rbShoutcast2, server("host", "1,2"),
       "Please enter a valid Stream ID (SID)."},
      {"sid 0", &TEncoderWizardFrm::rbShoutcast2, server("host", "0"), "Please enter a valid Stream ID (SID)."},
      {"empty mount", &TEncoderWizardFrm::rbIcecast, server("host", ""), "Please enter mount point."},
      {"slash mount", &TEncoderWizardFrm::rbIcecast, server("host", " / "), "Please enter mount point."},
      {"mount with space", &TEncoderWizardFrm::rbIcecast, server("host", "/my live"),
       "Please enter a valid mount point."},
      {"empty media server", &TEncoderWizardFrm::rbWindowsMedia, push("", "pub"), "Please enter server address."},
      {"media server with space", &TEncoderWizardFrm::rbWindowsMedia, push("http://a b", "pub"),
       "Please enter a valid server address."},
      {"empty publishing point", &TEncoderWizardFrm::rbWindowsMedia, push("wms.example.com", " "),
       "Please enter publishing point."},
      {"publishing point with slash", &TEncoderWizardFrm::rbWindowsMedia, push("wms.example.com", "a/b"),
       "Please enter a valid publishing point."},
      {"empty cloud user", &TEncoderWizardFrm::rbServerCloud,
       [](TEncoderWizardFrm& w) { w.edCPassword->setText("pw"); }, "Please enter username and password."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One recorder per case, so the count of one message below belongs to this case alone.
    Messages messages;
    EditorFields editor;
    editor.ed_server->setText("kept.example:1234");
    editor.ed_Password->setText("kept");
    // Taken before the wizard opens, so a change made by merely opening it would be noticed as
    // well.
    const auto before = editor.Snapshot();
    OpenWizard open(editor);
    TEncoderWizardFrm& w = open.wizard;
    (w.*c.kind)->click();
    w.Button2->click();
    if (w.PageIndex() == 3) w.Button2->click();  // PUSH
    // Remembered before the bad input goes in; after the refused click the wizard must still be on
    // this page.
    const int page = w.PageIndex();
    c.fill(w);
    w.Button2->click();
    // Stops the test when there is no message, because the lines below read the first entry.
    ASSERT_EQ(messages.shown.size(), 1u);
    EXPECT_EQ(messages.Last(), c.message);
    EXPECT_EQ(messages.shown[0].caption, "Error");
    EXPECT_EQ(w.PageIndex(), page);
    EXPECT_TRUE(w.isVisible());
    // Matters for the cloud case: a missing user name must be caught before a request starts.
    EXPECT_FALSE(w.CloudInProgress());
    EXPECT_EQ(editor.Snapshot(), before);
  }
}

// Every port field stops at 65535 and starts at 1; typing beyond it is not
// taken, and the ports show without a thousands separator.
TEST(TEncoderWizardFrm, PortFieldsStopAt65535) {
  EditorFields editor;
  OpenWizard open(editor);
  TEncoderWizardFrm& w = open.wizard;
  for (QSpinBox* port : {w.Edit2, w.Edit6, w.Edit13}) {
    SCOPED_TRACE(Str(port->objectName()));
    EXPECT_EQ(port->minimum(), 1);
    EXPECT_EQ(port->maximum(), 65535);
    // A spin box clamps a value set from code instead of refusing it: 70000 becomes 65535, and 0
    // below becomes 1.
    port->setValue(70000);
    EXPECT_EQ(port->value(), 65535);
    EXPECT_EQ(Str(port->text()), "65535");
    port->setValue(0);
    EXPECT_EQ(port->value(), 1);
  }
  // Typed: "70000" cannot be entered, "0" is not kept.
  w.rbShoutcast1->click();
  w.Button2->click();
  w.Edit2->setFocus();
  // The digits must replace the port that is there; otherwise they would be added to it.
  w.Edit2->selectAll();
  for (QChar c : QString("70000")) {
    // The key code is 0 because the field takes its input from the event's text.
    QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
    QApplication::sendEvent(w.Edit2, &press);
  }
  // Makes the spin box evaluate the typed text now, without waiting for the focus to leave. The
  // checks that follow are bounds, so they do not depend on how many of the digits were accepted.
  w.Edit2->interpretText();
  EXPECT_LE(w.Edit2->value(), 65535);
  EXPECT_NE(Str(w.Edit2->text()), "70000");
  // The limit that turns "[IA]:8003:5000" into 1000 in the round trip above.
  EXPECT_EQ(w.Edit7->maximum(), 1000);
  EXPECT_EQ(w.Edit14->minimum(), 1);
  EXPECT_EQ(w.Edit14->maximum(), 50);
}

// Prev and Next walk the pages; the Next button reads "Finish" on every page
// that finishes; Next stays off until a kind is chosen.
TEST(TEncoderWizardFrm, PrevAndNextWalkThePages) {
  EditorFields editor;
  // Built without OpenWizard, because the first checks look at the state before Ref_E is set and
  // the window is shown.
  TEncoderWizardFrm w(&editor);
  EXPECT_FALSE(w.Button2->isEnabled()) << "before any kind is chosen";
  EXPECT_FALSE(w.Button1->isEnabled());
  EXPECT_TRUE(w.Button2->isDefault());
  EXPECT_EQ(Str(w.windowTitle()), "Connection");
  EXPECT_EQ(Str(w.sNext->text()), "Next >");
  EXPECT_EQ(Str(w.sFinish->text()), "Finish");
  // isVisible() would be false for anything in a window not yet shown. isVisibleTo() asks whether
  // the tab bar would appear once the wizard does.
  EXPECT_FALSE(w.PageControl1->tabBar()->isVisibleTo(&w));
  w.Ref_E = &editor;
  w.show();
  struct Step {
    QRadioButton* kind;
    std::vector<int> pages;  // after each Next
    int back;                // the page Prev leads to from the last
  };
  const Step steps[] = {
      {w.rbShoutcast1, {1}, 0},      {w.rbShoutcast2, {1}, 0}, {w.rbIcecast, {1}, 0},
      {w.rbBuiltIn, {2}, 0},         {w.rbServerCloud, {6}, 0}, {w.rbWindowsMedia, {3, 4}, 3},
  };
  // One wizard walks all the steps, so each step has to end on page 0, where the next kind can be
  // clicked.
  for (const Step& step : steps) {
    SCOPED_TRACE(Shown(step.kind->text()));
    step.kind->click();
    for (int page : step.pages) {
      w.Button2->click();
      EXPECT_EQ(w.PageIndex(), page);
      EXPECT_TRUE(w.Button1->isEnabled());
      // Page 3 sits in the middle of the Windows Media path, so its button still leads on.
      EXPECT_EQ(Str(w.Button2->text()), page == 3 ? "Next >" : "Finish");
    }
    w.Button1->click();
    EXPECT_EQ(w.PageIndex(), step.back);
    EXPECT_EQ(Str(w.Button2->text()), "Next >");
    // Windows Media needs a second Prev: from 4 to 3, then to 0.
    if (step.back != 0) {
      w.Button1->click();
      EXPECT_EQ(w.PageIndex(), 0);
    }
    EXPECT_FALSE(w.Button1->isEnabled());
  }
  w.rbWindowsMedia->click();
  w.Button2->click();
  w.rbPull->setChecked(true);
  w.Button2->click();
  EXPECT_EQ(w.PageIndex(), 5);
  // Prev from the pull page must lead to the choice on page 3, not to page 4 with the next lower
  // number.
  w.Button1->click();
  EXPECT_EQ(w.PageIndex(), 3);

  // Each page's keyboard work starts on its first field.
  const std::pair<QRadioButton*, QWidget*> firstFields[] = {
      {w.rbShoutcast1, w.Edit1}, {w.rbBuiltIn, w.Edit6}, {w.rbServerCloud, w.edCUsername}};
  w.Button1->click();
  for (const auto& [kind, field] : firstFields) {
    kind->click();
    w.Button2->click();
    // The wizard's own focusWidget() names the field that would get the keys even if the window is
    // not the active one, so the check does not depend on the desktop.
    EXPECT_EQ(w.focusWidget(), field) << Str(field->objectName());
    w.Button1->click();
  }
}

// Cancel, Escape and the title bar close the wizard without writing.
TEST(TEncoderWizardFrm, CancelWritesNothing) {
  for (int how = 0; how < 3; ++how) {
    EditorFields editor;
    editor.ed_server->setText("radio.example.com:8000");
    editor.ed_Password->setText("secret");
    const auto before = editor.Snapshot();
    OpenWizard open(editor);
    TEncoderWizardFrm& w = open.wizard;
    // Moves on and changes a field first, so that there is an edit which closing has to discard.
    w.Button2->click();
    w.Edit1->setText("other.example.com");
    if (how == 0) w.Button3->click();
    if (how == 1) {
      // Sent to the dialog itself, where Qt turns Escape into a rejection.
      QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
      QApplication::sendEvent(&w, &escape);
    }
    if (how == 2) w.close();
    EXPECT_FALSE(w.isVisible()) << how;
    EXPECT_EQ(w.result(), QDialog::Rejected) << how;
    EXPECT_EQ(editor.Snapshot(), before) << how;
  }
}

// While a look-up runs the wizard cannot be closed by any way; a look-up
// that hangs ends with the wizard, at once.
TEST(TEncoderWizardFrm, ClosingIsRefusedWhileALookUpRuns) {
  // Accepts the connection and then stays silent, so the look-up cannot finish during the test.
  brenvoy::test::TcpStub hanging([](brenvoy::test::StubConnection& connection) { connection.Idle(); });
  Messages messages;
  EditorFields editor;
  const auto before = editor.Snapshot();
  // On the heap so that the test can destroy the wizard at a chosen moment, in the middle of the
  // look-up. The reference below must not be used after that.
  auto open = std::make_unique<OpenWizard>(editor);
  TEncoderWizardFrm& w = open->wizard;
  // Set before the look-up starts. The account servers do not matter, since the list request
  // already hangs.
  w.CloudService.listHost = "localhost:" + std::to_string(hanging.Port());
  w.rbServerCloud->click();
  w.Button2->click();
  w.edCUsername->setText("user");
  w.edCPassword->setText("pw");
  w.Button2->click();
  ASSERT_TRUE(w.CloudInProgress());
  EXPECT_TRUE(w.aiCloud->isVisible());
  // Prev and Next are off, but Button3 still takes clicks: it has to answer with the message
  // counted below.
  EXPECT_FALSE(w.Button1->isEnabled());
  EXPECT_FALSE(w.Button2->isEnabled());
  w.Button3->click();
  QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QApplication::sendEvent(&w, &escape);
  w.close();
  EXPECT_TRUE(w.isVisible());
  // One message for each attempt: the button, Escape and close().
  ASSERT_EQ(messages.shown.size(), 3u);
  for (const auto& message : messages.shown) {
    EXPECT_EQ(message.text, "Request in progress.");
    EXPECT_EQ(message.caption, "Please wait");
    EXPECT_EQ(message.icon, platform::os::MessageIcon::Warning);
  }
  const auto start = std::chrono::steady_clock::now();
  // Destroying the wizard has to abort the request, not wait for it; the connect time-out checked
  // in the settings test is 15000 ms, far beyond the second allowed here.
  open.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(editor.Snapshot(), before);
}

// The look-up hosts are settings; without them the service's own.
TEST(TEncoderWizardFrm, TheLookUpHostsComeFromTheSettings) {
  // PelmorIni is shared by the whole test program, so it is emptied first to test the case without
  // settings, and again at the end to leave nothing to later tests.
  PelmorIni.reset();
  EXPECT_EQ(CloudServiceFromSettings().listHost, "cloud.quorvane.com");
  EXPECT_EQ(CloudServiceFromSettings().domain, ".quorvane.com");
  // A settings object in its initial state must give the same host as none at all.
  PelmorIni = std::make_unique<TPelmorIni>();
  EXPECT_EQ(CloudServiceFromSettings().listHost, "cloud.quorvane.com");
  PelmorIni->CloudHost = "localhost:4443";
  PelmorIni->CloudDomain = ".localhost:4443";
  // A plain widget is enough as owner: the hosts are taken over by the constructor, before any
  // editor or show() is involved.
  QWidget owner;
  TEncoderWizardFrm w(&owner);
  EXPECT_EQ(w.CloudService.listHost, "localhost:4443");
  EXPECT_EQ(w.CloudService.domain, ".localhost:4443");
  EXPECT_EQ(w.CloudService.connectTimeout, 15000ms);
  PelmorIni.reset();
}

TEST(CloudLookUp, HostNamesAreLettersDigitsHyphensAndDots) {
  for (const char* good : {"a", "s1", "eu-west-2.example.com", "10.0.0.1", "A.B"}) EXPECT_TRUE(IsHostName(good)) << good;
  for (const char* bad : {"", "a b", "evil.example/", "user@evil.example", "evil.example:443", "a..b", ".a", "a.",
                          "evil.example#", "evil.example?x", "ex\xC3\xA4mple.com", "a_b", "a\nb"})
    EXPECT_FALSE(IsHostName(bad)) << bad;
  // A single part of a DNS name may have at most 63 characters, so 64 is the first length refused.
  EXPECT_FALSE(IsHostName(std::string(64, 'a')));
}

TEST(CloudLookUp, AReplyGivesAnAccountOnlyWithAHostNameAndAPort) {
  // Covers what the parser has to tidy up: blanks before the XML declaration, blanks around the
  // host, and the entity in the password, which becomes a plain "&".
  const auto account = ParseCloudReply(
      "  <?xml version=\"1.0\"?>\n<server host=\" s7.example.com \" port=\"8010\" password=\"p&amp;w\"/>\n");
  // The result may be empty, so it is checked before it is dereferenced.
  ASSERT_TRUE(account);
  EXPECT_EQ(account->host, "s7.example.com");
  EXPECT_EQ(account->port, "8010");
  EXPECT_EQ(account->password, "p&w");
  // The last tag decides.
  const auto last = ParseCloudReply(
      "<?xml version=\"1.0\"?><a host=\"one.example\" port=\"1\" password=\"x\"><b host=\"two.example\" port=\"2\" "
      "password=\"y\"></b></a>");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->host, "two.example");
  // Missing tags, a host that fails the host name rule and a port outside 1 to 65535 or with other
  // characters all give no account, not a partly filled one.
  for (const char* bad : {"FAIL", "<html>nothing</html>", "<?xml version=\"1.0\"?>",
                          "<?xml version=\"1.0\"?><s host=\"evil.example/x\" port=\"80\" password=\"p\"/>",
                          "<?xml version=\"1.0\"?><s host=\"a@evil.example\" port=\"80\" password=\"p\"/>",
                          "<?xml version=\"1.0\"?><s host=\"ok.example\" port=\"70000\" password=\"p\"/>",
                          "<?xml version=\"1.0\"?><s host=\"ok.example\" port=\"0\" password=\"p\"/>",
                          "<?xml version=\"1.0\"?><s host=\"ok.example\" port=\"80,1\" password=\"p\"/>"})
    EXPECT_FALSE(ParseCloudReply(bad)) << bad;
}

TEST(CloudLookUp, TheAccountQueryEncodesUserAndPasswordAsUtf8) {
  TCloudService service;
  service.domain = ".example.com:4443";
  // Unencoded, the "&" in "my user&x=1" would end the user value and start a parameter "x".
  // Encoded, it travels as %26, the "=" as %3D, a blank as %20, and the two UTF-8 bytes of the
  // umlaut as %C3%BC.
  EXPECT_EQ(CloudAccountUrl(service, "s1", "my user&x=1", "p\xC3\xBC ss=&"),
            "https://s1.example.com:4443/encoderwizard?user=my%20user%26x%3D1&pass=p%C3%BC%20ss%3D%26");
}

// Translated from the "EncoderWizard" section of the language file; the Next
// caption follows the translated button.
TEST(TEncoderWizardFrm, TranslatesItselfFromItsSection) {
  EditorFields editor;
  TEncoderWizardFrm w(&editor);
  w.Ref_E = &editor;
  // Has to be set before show(), which loads the translation; without it the captions stay
  // English.
  w.LangFilePath = std::string(BRENVOY_SOURCE_DIR) + "/res/Lang/De/pelmor.ini";
  QWidget* initialised = nullptr;
  // Records which form the hook receives, to show that it is called while the wizard opens and
  // with the wizard itself.
  w.InitFunction = [&](QWidget& form) { initialised = &form; };
  w.show();
  EXPECT_EQ(initialised, &w);
  EXPECT_EQ(Str(w.windowTitle()), "Verbindung");
  EXPECT_EQ(Str(w.Button2->text()), "Weiter >");
  EXPECT_EQ(Str(w.sNext->text()), "Weiter >");
  w.Button2->click();
  EXPECT_EQ(Str(w.Button2->text()), "Fertigstellen");
  w.Button1->click();
  // The button's text was overwritten by the Finish caption, so the way back needs a translated
  // copy of the Next caption; sNext holds the same text.
  EXPECT_EQ(Str(w.Button2->text()), "Weiter >");
  EXPECT_EQ(Shown(w.rbBuiltIn->text()), "Eingebauten Server starten ");
  w.rbIcecast->click();
  w.Button2->click();
  // This label changes with the kind while the wizard runs, so the text put in then must be the
  // translated one too.
  EXPECT_EQ(Shown(w.Label6->text()), "Einhängepunkt");
}

}  // namespace
