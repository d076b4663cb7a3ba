// Windows of other programs as the layer meets them: an app window found by its exact title and
// brought forward, and the browser window in front that owns the folder dialog and is given back
// enabled. The windows are made here, on a thread with a message loop of its own.
#include <atomic>
#include <thread>

#include "contract.h"
#include "util/random.h"

namespace qlm::contract {
namespace {

using namespace std::chrono_literals;
using namespace plat::win;

using WndProc = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);
struct WindowClass {
  UINT cbSize;
  UINT style;
  WndProc proc;
  int clsExtra;
  int wndExtra;
  HMODULE instance;
  HICON icon;
  void* cursor;
  void* background;
  const wchar_t* menuName;
  const wchar_t* className;
  HICON smallIcon;
};
struct Msg {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  LONG x, y;
  DWORD priv;
};

const Proc<WORD(const WindowClass*)> RegisterClassExW{user32, "RegisterClassExW"};
const Proc<HWND(DWORD, const wchar_t*, const wchar_t*, DWORD, int, int, int, int, HWND, HMENU,
                HMODULE, void*)>
    CreateWindowExW{user32, "CreateWindowExW"};
const Proc<LRESULT(HWND, UINT, WPARAM, LPARAM)> DefWindowProcW{user32, "DefWindowProcW"};
const Proc<BOOL(Msg*, HWND, UINT, UINT)> GetMessageW{user32, "GetMessageW"};
const Proc<LRESULT(const Msg*)> DispatchMessageW{user32, "DispatchMessageW"};
const Proc<BOOL(HWND, UINT, WPARAM, LPARAM)> PostMessageW{user32, "PostMessageW"};
const Proc<void(int)> PostQuitMessage{user32, "PostQuitMessage"};
const Proc<BOOL(HWND, int)> ShowWindow{user32, "ShowWindow"};
const Proc<BOOL(HWND)> IsIconic{user32, "IsIconic"};
const Proc<BOOL(HWND)> IsWindowEnabled{user32, "IsWindowEnabled"};
const Proc<BOOL(HWND)> SetForegroundWindow{user32, "SetForegroundWindow"};
const Proc<HMODULE(const wchar_t*)> GetModuleHandleW{kernel32, "GetModuleHandleW"};

LRESULT test_proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == 2 /* WM_DESTROY */) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(w, msg, wp, lp);
}

// A visible top-level window of a given class and title, with its own message loop.
class TestWindow {
 public:
  TestWindow(const std::wstring& cls, const std::wstring& title) {
    thread_ = std::thread([this, cls, title] {
      WindowClass wc{};
      wc.cbSize = sizeof wc;
      wc.proc = test_proc;
      wc.instance = GetModuleHandleW(nullptr);
      wc.className = cls.c_str();
      RegisterClassExW(&wc);
      HWND w = CreateWindowExW(0, cls.c_str(), title.c_str(), 0x10CF0000 /* visible, overlapped */,
                               10, 10, 300, 200, nullptr, nullptr, wc.instance, nullptr);
      hwnd_ = w;
      if (!w) return;
      Msg m{};
      while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
    });
    eventually([this] { return hwnd_.load() != nullptr; }, 5s);
  }
  ~TestWindow() {
    if (hwnd_) PostMessageW(hwnd_, 16 /* WM_CLOSE */, 0, 0);
    thread_.join();
  }
  HWND hwnd() const { return hwnd_; }

 private:
  std::atomic<HWND> hwnd_{nullptr};
  std::thread thread_;
};

TEST(WinWindows, FocusWindowFindsOnlyAnAppWindowWithExactlyThatTitle) {
  std::string title = "Quillmere contract " + util::randomToken(3);
  std::wstring wtitle = *to_wide(title);
  // Each window of wine under a display without a window manager takes about two seconds to
  // close: two windows are enough.
  TestWindow other(L"ContractOtherClass", wtitle);
  ASSERT_NE(other.hwnd(), nullptr);
  EXPECT_FALSE(plat::FocusWindow(title));  // the title, but not a browser's window
  TestWindow app(L"Chrome_WidgetWin_1", wtitle);
  ASSERT_NE(app.hwnd(), nullptr);
  EXPECT_TRUE(plat::FocusWindow(title));
  EXPECT_FALSE(plat::FocusWindow(title + " "));
  EXPECT_FALSE(plat::FocusWindow(title.substr(0, title.size() - 1)));
  ShowWindow(app.hwnd(), 6 /* SW_MINIMIZE */);
  ASSERT_TRUE(eventually([&] { return IsIconic(app.hwnd()) != 0; }, 5s));
  EXPECT_TRUE(plat::FocusWindow(title));
  EXPECT_TRUE(eventually([&] { return IsIconic(app.hwnd()) == 0; }, 5s)) << "not restored";
}

TEST(WinWindows, BrowserWindowInFrontOwnsTheDialogAndIsGivenBackEnabled) {
  TempDir tmp;
  ScopedEnv env;
  env.unset("QLM_PICKER_CMD");
  env.set("QLMTEST_PICK_EXIT", "0");
  env.set("QLMTEST_PICK_ANSWER", "C:\\Chosen");
  env.set("QLMTEST_PICK_DISABLE_OWNER", "1");
  env.set("QLMTEST_PICK_SEEN", tmp.file("seen.txt"));
  TestWindow browser(L"Chrome_WidgetWin_1", L"A page - Browser");
  ASSERT_NE(browser.hwnd(), nullptr);
  SetForegroundWindow(browser.hwnd());
  ASSERT_TRUE(eventually([&] { return GetForegroundWindow() == browser.hwnd(); }, 5s))
      << "the test window never came to the front";
  util::Context ctx;
  auto r = plat::PickFolder(ctx.with_timeout(20s), "C:\\", "Title", "OK");
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(*r, "C:\\Chosen");
  std::string owner = std::to_string(reinterpret_cast<std::uintptr_t>(browser.hwnd()));
  EXPECT_NE(read_file(tmp.file("disabled.txt")), "<none>") << "the owner was never disabled";
  EXPECT_EQ(read_file(tmp.file("disabled.txt")), owner);
  EXPECT_TRUE(IsWindowEnabled(browser.hwnd()));
}

}  // namespace
}  // namespace qlm::contract
