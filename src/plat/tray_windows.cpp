// Windows implementation of the tray icon: a hidden window whose message loop runs on the thread
// that calls RunTray, the notification-area entry with its tooltip and balloons, the right-click
// menu asked anew at every click, re-adding the icon when Explorer restarts, and the end of the
// user's session.
#include <atomic>
#include <list>
#include <mutex>
#include <thread>

#include "plat/plat.h"
#include "plat/plat_windows.h"

namespace qlm::plat {

using namespace win;

namespace {

using WndProc = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);

// Declared by hand, so the order and width of the fields must stay exactly as Windows lays them
// out; cbSize tells it which form it is given.
struct WNDCLASSEXW {
  UINT cbSize;
  UINT style;
  WndProc lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HMODULE hInstance;
  HICON hIcon;
  void* hCursor;
  void* hbrBackground;
  const wchar_t* lpszMenuName;
  const wchar_t* lpszClassName;
  HICON hIconSm;
};

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  LONG x, y;
  DWORD lPrivate;
};

struct POINT {
  LONG x, y;
};

struct NOTIFYICONDATAW {
  DWORD cbSize;
  HWND hWnd;
  UINT uID;
  UINT uFlags;
  UINT uCallbackMessage;
  HICON hIcon;
  wchar_t szTip[128];
  DWORD dwState;
  DWORD dwStateMask;
  wchar_t szInfo[256];
  UINT uVersion;
  wchar_t szInfoTitle[64];
  DWORD dwInfoFlags;
  GUID guidItem;
  HICON hBalloonIcon;
};
// The sum holds only with 8-byte pointers and 2-byte wchar_t, padding included, so a wrong field
// or a 32-bit build stops here at compile time.
static_assert(sizeof(NOTIFYICONDATAW) == 976, "the full current form of the icon entry");

const Proc<HMODULE(const wchar_t*)> GetModuleHandleW{kernel32, "GetModuleHandleW"};
const Proc<WORD(const WNDCLASSEXW*)> RegisterClassExW{user32, "RegisterClassExW"};
const Proc<HWND(DWORD, const wchar_t*, const wchar_t*, DWORD, int, int, int, int, HWND, HMENU,
                HMODULE, void*)>
    CreateWindowExW{user32, "CreateWindowExW"};
const Proc<LRESULT(HWND, UINT, WPARAM, LPARAM)> DefWindowProcW{user32, "DefWindowProcW"};
const Proc<BOOL(HWND)> DestroyWindow{user32, "DestroyWindow"};
const Proc<BOOL(MSG*, HWND, UINT, UINT)> GetMessageW{user32, "GetMessageW"};
const Proc<BOOL(const MSG*)> TranslateMessage{user32, "TranslateMessage"};
const Proc<LRESULT(const MSG*)> DispatchMessageW{user32, "DispatchMessageW"};
const Proc<BOOL(HWND, UINT, WPARAM, LPARAM)> PostMessageW{user32, "PostMessageW"};
const Proc<void(int)> PostQuitMessage{user32, "PostQuitMessage"};
const Proc<UINT(const wchar_t*)> RegisterWindowMessageW{user32, "RegisterWindowMessageW"};
const Proc<HMENU()> CreatePopupMenu{user32, "CreatePopupMenu"};
const Proc<BOOL(HMENU, UINT, std::uintptr_t, const wchar_t*)> AppendMenuW{user32, "AppendMenuW"};
const Proc<BOOL(HMENU, UINT, int, int, int, HWND, const void*)> TrackPopupMenu{user32,
                                                                               "TrackPopupMenu"};
const Proc<BOOL(HMENU)> DestroyMenu{user32, "DestroyMenu"};
const Proc<BOOL(HWND)> SetForegroundWindow{user32, "SetForegroundWindow"};
const Proc<BOOL(POINT*)> GetCursorPos{user32, "GetCursorPos"};
const Proc<HANDLE(HMODULE, const wchar_t*, UINT, int, int, UINT)> LoadImageW{user32, "LoadImageW"};
const Proc<HICON(HMODULE, const wchar_t*)> LoadIconW{user32, "LoadIconW"};
const Proc<int(int)> GetSystemMetrics{user32, "GetSystemMetrics"};
const Proc<BOOL(DWORD, NOTIFYICONDATAW*)> Shell_NotifyIconW{shell32, "Shell_NotifyIconW"};

constexpr UINT kCallback = 0x8000 + 1;  // WM_APP + 1
constexpr UINT WM_NULL = 0, WM_DESTROY = 2, WM_CLOSE = 16, WM_QUERYENDSESSION = 17,
               WM_ENDSESSION = 22, WM_CONTEXTMENU = 123, WM_LBUTTONUP = 514, WM_LBUTTONDBLCLK = 515,
               WM_RBUTTONUP = 517;
constexpr DWORD NIM_ADD = 0, NIM_MODIFY = 1, NIM_DELETE = 2;
constexpr UINT NIF_MESSAGE = 1, NIF_ICON = 2, NIF_TIP = 4, NIF_INFO = 0x10;

// The tray's state, one per process.
std::mutex tray_mu;
// Set before the window exists, so it also refuses a second RunTray while the first is still
// starting.
bool running = false;     // guarded by tray_mu
// Callbacks are copied out under the lock and called after its release, so they may themselves
// call Notify or StopTray, which take tray_mu.
TrayConfig config;        // guarded by tray_mu; read on the tray thread
// Null until RunTray has made the window and again after its loop ends; StopTray and Notify do
// nothing while it is null.
HWND window = nullptr;    // guarded by tray_mu
HICON icon = nullptr;     // guarded by tray_mu
UINT taskbarCreated = 0;  // guarded by tray_mu

// The threads that run OnClick, OnMenu and Ready: callbacks may start the exit sequence and so
// must not be waited for on the tray thread; finished ones are joined at the next start.
std::mutex callbacks_mu;
// Each thread shares its flag with its list entry and sets it as its last statement, so a finished
// thread can be told from a running one without waiting.
std::list<std::pair<std::jthread, std::shared_ptr<std::atomic<bool>>>> callbacks;

// Clears away finished threads, then starts fn on a new one; an empty fn is ignored. Callbacks can
// overlap, since a new one does not wait for those still running. An exception that leaves fn
// would end the process.
void run_callback(std::function<void()> fn) {
  if (!fn) return;
  std::lock_guard lock(callbacks_mu);
  for (auto it = callbacks.begin(); it != callbacks.end();) {
    if (it->second->load()) {
      it = callbacks.erase(it);  // joins a thread that has ended
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  callbacks.emplace_back(std::jthread([fn = std::move(fn), done] {
                           fn();
                           *done = true;
                         }),
                         done);
}

// Text that cannot be converted becomes an empty field. Longer text is cut: with units 128, a text
// of 200 units keeps 127 and field[127] is the zero. units must be at least 1, or the subtraction
// wraps around.
void copy_text(wchar_t* field, size_t units, const std::string& text) {
  auto w = to_wide(text).value_or(std::wstring());
  size_t n = std::min(w.size(), units - 1);  // the last unit is the terminating zero
  std::copy_n(w.data(), n, field);
  field[n] = 0;
}

// The window and uID together identify the icon to the shell, so adding, changing and deleting
// must all start from this same pair.
NOTIFYICONDATAW entry(HWND hwnd) {
  NOTIFYICONDATAW d{};
  d.cbSize = sizeof d;
  d.hWnd = hwnd;
  d.uID = 1;
  return d;
}

// Runs at the start and again whenever the taskbar is recreated, hence it reads the icon and
// tooltip from the shared state. The lock is released before the shell is called.
void add_icon(HWND hwnd) {
  NOTIFYICONDATAW d = entry(hwnd);
  d.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  d.uCallbackMessage = kCallback;
  std::string tip;
  {
    std::lock_guard lock(tray_mu);
    d.hIcon = icon;
    tip = config.tooltip;
  }
  copy_text(d.szTip, 128, tip);
  Shell_NotifyIconW(NIM_ADD, &d);
}

void show_menu(HWND hwnd) {
  std::function<std::vector<TrayItem>()> items;
  {
    std::lock_guard lock(tray_mu);
    items = config.items;
  }
  if (!items) return;
  // Runs on the tray thread, so a slow items callback holds up the message loop. An empty list
  // shows no menu.
  std::vector<TrayItem> list = items();
  if (list.empty()) return;
  HMENU menu = CreatePopupMenu();
  if (!menu) return;
  for (const auto& it : list) {
    if (it.separator) {
      AppendMenuW(menu, 0x800 /* MF_SEPARATOR */, 0, nullptr);
      continue;
    }
    auto title = to_wide(it.title);
    // An item whose title cannot be converted is left out; the rest of the menu still appears.
    if (!title) continue;
    AppendMenuW(menu, it.disabled ? 1 /* MF_GRAYED */ : 0 /* MF_STRING */,
                static_cast<std::uintptr_t>(it.id), title->c_str());
  }
  POINT pt{0, 0};
  GetCursorPos(&pt);
  // Without the foreground, the menu would not close when the user clicks elsewhere. The empty
  // message posted after the menu closes belongs to the same known workaround.
  SetForegroundWindow(hwnd);
  int chosen = TrackPopupMenu(menu, 418, pt.x, pt.y, 0, hwnd, nullptr);
  PostMessageW(hwnd, WM_NULL, 0, 0);
  DestroyMenu(menu);
  // The result is taken as the chosen item's id and 0 as no choice, so an item with id 0 could
  // never reach onMenu.
  if (chosen != 0) {
    std::function<void(int)> onMenu;
    {
      std::lock_guard lock(tray_mu);
      onMenu = config.onMenu;
    }
    if (onMenu) run_callback([onMenu, chosen] { onMenu(chosen); });
  }
}

// Runs on the thread that called RunTray, from its message loop. Stopping is a chain: WM_CLOSE
// destroys the window, WM_DESTROY removes the icon and posts the quit message, and that ends the
// loop.
LRESULT tray_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_DESTROY: {
      // The icon is removed while the window handle that identifies it is still valid.
      NOTIFYICONDATAW d = entry(hwnd);
      Shell_NotifyIconW(NIM_DELETE, &d);
      PostQuitMessage(0);
      return 0;
    }
    case WM_CLOSE:
      DestroyWindow(hwnd);
      return 0;
    case WM_QUERYENDSESSION:
      return 1;
    case WM_ENDSESSION: {
      std::function<void()> onEnd;
      {
        std::lock_guard lock(tray_mu);
        onEnd = config.onEndSession;
      }
      // A zero wp means the session is not ending after all. onEnd runs here and not through
      // run_callback, because Windows may end the process once this message is answered.
      if (wp != 0 && onEnd) onEnd();
      return 0;
    }
    case kCallback:
      // The low word of lp carries the mouse message that happened over the icon.
      switch (static_cast<UINT>(lp & 0xFFFF)) {
        case WM_RBUTTONUP:
        case WM_CONTEXTMENU:
          show_menu(hwnd);
          break;
        case WM_LBUTTONUP:
        case WM_LBUTTONDBLCLK: {
          std::function<void()> onClick;
          {
            std::lock_guard lock(tray_mu);
            onClick = config.onClick;
          }
          run_callback(onClick);
          break;
        }
        default:
          break;
      }
      return 0;
    default:
      break;
  }
  UINT created;
  {
    std::lock_guard lock(tray_mu);
    created = taskbarCreated;
  }
  // A registered message gets its number at run time, so it cannot be a case label. The test for 0
  // keeps WM_NULL, which show_menu posts, from matching while no number is known.
  if (created != 0 && msg == created) {
    add_icon(hwnd);
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

// Tries three sources in turn: the given bytes, resource 1 of the program, then a stock system
// icon. A failure at one step falls through to the next.
HICON loadTrayIcon(const std::string& bytes, HMODULE instance) {
  int cx = GetSystemMetrics(49), cy = GetSystemMetrics(50);  // SM_CXSMICON, SM_CYSMICON
  // If either size is unknown, both become 16, so the icon stays square.
  if (cx == 0 || cy == 0) cx = cy = 16;
  if (!bytes.empty()) {
    std::string dir = DataDir();
    std::string path = join(dir, "tray.ico");
    bool written = false;
    if (MakeDirs(dir, 0755)) {
      if (auto f = File::open(path, OpenMode::WriteTruncate, 0644)) {
        // LoadImageW reads the icon from a file here, so the bytes go to disk first; the file is
        // used only if both the write and the close succeed.
        written = f->write_all(bytes) && f->close();
      }
    }
    if (written) {
      if (auto w = to_wide(path)) {
        if (HANDLE h = LoadImageW(nullptr, w->c_str(), 1 /* IMAGE_ICON */, cx, cy,
                                  0x10 /* LR_LOADFROMFILE */)) {
          return h;
        }
      }
    }
  }
  if (HANDLE h =
          LoadImageW(instance, reinterpret_cast<const wchar_t*>(std::uintptr_t{1}), 1, cx, cy, 0)) {
    return h;
  }
  return LoadIconW(nullptr, reinterpret_cast<const wchar_t*>(std::uintptr_t{32512}));
}

}  // namespace

// Blocks until the tray is stopped. Window, loop and tray_proc share the calling thread, because
// Windows delivers a window's messages to the thread that made it.
Result<> RunTray(const TrayConfig& cfg) {
  {
    std::lock_guard lock(tray_mu);
    if (running) return std::unexpected(util::plain("tray already running"));
    running = true;
    config = cfg;
  }
  HMODULE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = tray_proc;
  wc.hInstance = instance;
  wc.lpszClassName = L"QuillmereTray";
  RegisterClassExW(&wc);  // may exist from an earlier run
  HWND hwnd = CreateWindowExW(0, L"QuillmereTray", L"Quillmere", 0, 0, 0, 0, 0, nullptr, nullptr,
                              instance, nullptr);
  if (!hwnd) {
    // Read first, before another call can replace the error code.
    DWORD e = last_error();
    std::lock_guard lock(tray_mu);
    running = false;
    // Drops the copied callbacks along with whatever they hold, and a later RunTray may try again.
    config = {};
    // Wine without a display fails here without saying why.
    return std::unexpected(util::plain(e ? error_text(e) : "the tray's window could not be made"));
  }
  UINT created = RegisterWindowMessageW(L"TaskbarCreated");
  HICON loaded = loadTrayIcon(cfg.icon, instance);
  {
    std::lock_guard lock(tray_mu);
    window = hwnd;
    taskbarCreated = created;
    icon = loaded;
  }
  add_icon(hwnd);
  // Comes after the window is published and the icon added, so ready may already call Notify or
  // StopTray.
  run_callback(cfg.ready);
  MSG msg{};
  // GetMessageW gives 0 for the quit message and -1 on an error; both end the loop.
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  std::lock_guard lock(tray_mu);
  running = false;
  window = nullptr;
  return {};
}

// Can be called from any thread and does not wait: only the thread that made the window may
// destroy it, so the request is posted there.
void StopTray() {
  HWND hwnd;
  {
    std::lock_guard lock(tray_mu);
    hwnd = window;
  }
  if (hwnd) PostMessageW(hwnd, WM_CLOSE, 0, 0);
}

void Notify(const std::string& title, const std::string& text) {
  HWND hwnd;
  {
    std::lock_guard lock(tray_mu);
    hwnd = window;
  }
  if (!hwnd) return;
  NOTIFYICONDATAW d = entry(hwnd);
  // Only the balloon fields are marked as valid, so the icon and tooltip stay as they are. The
  // title is cut at 63 units and the text at 255.
  d.uFlags = NIF_INFO;
  copy_text(d.szInfoTitle, 64, title);
  copy_text(d.szInfo, 256, text);
  d.dwInfoFlags = 1;  // NIIF_INFO
  Shell_NotifyIconW(NIM_MODIFY, &d);
}

}  // namespace qlm::plat
