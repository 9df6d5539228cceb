// The system tray on Linux desktops: an Ayatana AppIndicator (StatusNotifierItem) with a GTK 3
// menu; the library itself falls back to an XEmbed tray icon when no StatusNotifier host runs.
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include <sys/eventfd.h>
#include <unistd.h>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "base/text.h"
#include "logger/logger.h"
#include "platform/platform.h"
#include "tray/tray.h"

namespace tray {

namespace {

// GLib and GTK call our callbacks from C frames, which no exception may cross: what one
// throws is logged here and the loop goes on.
void logFault(const char* what, const char* why) noexcept {
  try {
    logger::Error("tray {} failed: {}", what, why);
  } catch (...) {
  }
}

template <class F>
void guarded(const char* what, F&& f) noexcept {
  try {
    f();
  } catch (const std::exception& e) {
    logFault(what, e.what());  // while the exception still lives
  } catch (...) {
    logFault(what, "unknown exception");
  }
}

// Calls for the GTK loop from other threads. They wait in a queue of our own and an eventfd
// wakes the loop, which drains the queue: a glib source made on another thread would be
// allocated there and freed on the loop, in an order that only glib's own locks keep and
// that ThreadSanitizer cannot see. Calls queued before the loop runs wait for its start.
class LoopQueue {
 public:
  LoopQueue() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~LoopQueue() {
    if (fd_ >= 0) ::close(fd_);
  }

  void Post(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(std::move(fn));
    }
    const std::uint64_t one = 1;
    while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  // On the loop's thread, for as long as its loop runs.
  guint Attach() { return g_unix_fd_add(fd_, G_IO_IN, &LoopQueue::drain, this); }

 private:
  static gboolean drain(gint fd, GIOCondition, gpointer self) noexcept {
    std::uint64_t count;
    while (::read(fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
    auto* q = static_cast<LoopQueue*>(self);
    std::deque<std::function<void()>> calls;
    guarded("queue", [&] {
      std::lock_guard lock(q->mu_);
      calls.swap(q->calls_);
    });
    for (auto& call : calls) guarded("call", call);
    return G_SOURCE_CONTINUE;
  }

  int fd_;
  std::mutex mu_;
  std::deque<std::function<void()>> calls_;
};

LoopQueue& loopQueue() {
  static LoopQueue queue;
  return queue;
}

// GTK may only be touched from the thread running its loop: calls from elsewhere are queued
// to that loop; on the loop's own thread they run at once.
void onGtkThread(std::function<void()> fn) {
  if (g_main_context_is_owner(g_main_context_default())) {
    fn();
    return;
  }
  loopQueue().Post(std::move(fn));
}

// Keeps a widget alive for as long as a queued call may still use it.
struct WidgetRef {
  GtkWidget* w;
  explicit WidgetRef(GtkWidget* widget) : w(GTK_WIDGET(g_object_ref(widget))) {}
  WidgetRef(const WidgetRef& o) : w(GTK_WIDGET(g_object_ref(o.w))) {}
  WidgetRef& operator=(const WidgetRef&) = delete;
  ~WidgetRef() { g_object_unref(w); }
};

// The indicator with a tooltip on its XEmbed fallback icon, which the library leaves without one.
struct TrayIndicator {
  AppIndicator parent;
};
struct TrayIndicatorClass {
  AppIndicatorClass parent;
};

GtkStatusIcon* (*baseFallback)(AppIndicator*) = nullptr;
void (*baseUnfallback)(AppIndicator*, GtkStatusIcon*) = nullptr;
constexpr const char* kStatusIconKey = "bridge-status-icon";

// GtkStatusIcon is deprecated in GTK 3, yet it is the XEmbed tray icon the library falls back to.
void setIconTooltip(GtkStatusIcon* icon, const char* text) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  gtk_status_icon_set_tooltip_text(icon, text);
#pragma GCC diagnostic pop
}

// The class callbacks below call C alone: nothing in them throws.
GtkStatusIcon* withTooltip(AppIndicator* ind) noexcept {
  GtkStatusIcon* icon = baseFallback(ind);
  if (icon) {
    const char* title = app_indicator_get_title(ind);
    setIconTooltip(icon, title ? title : "");
    g_object_set_data(G_OBJECT(ind), kStatusIconKey, icon);
  }
  return icon;
}

void forgetStatusIcon(AppIndicator* ind, GtkStatusIcon* icon) noexcept {
  g_object_set_data(G_OBJECT(ind), kStatusIconKey, nullptr);
  baseUnfallback(ind, icon);
}

GType trayIndicatorType() {
  static GType type = g_type_register_static_simple(
      APP_INDICATOR_TYPE, "BridgeTrayIndicator", sizeof(TrayIndicatorClass),
      [](gpointer klass, gpointer) noexcept {
        auto* c = static_cast<AppIndicatorClass*>(klass);
        baseFallback = c->fallback;
        baseUnfallback = c->unfallback;
        c->fallback = withTooltip;
        c->unfallback = forgetStatusIcon;
      },
      sizeof(TrayIndicator), nullptr, GTypeFlags(0));
  return type;
}

class GtkItem : public MenuItem {
 public:
  explicit GtkItem(GtkWidget* w) : widget_(w) {
    g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer self) noexcept {
                       guarded("click", [self] { static_cast<GtkItem*>(self)->clicked(); });
                     }),
                     this);
  }
  ~GtkItem() override { g_signal_handlers_disconnect_by_data(widget_.w, this); }

  void SetTitle(const std::string& title) override {
    onGtkThread([ref = widget_, title] { gtk_menu_item_set_label(GTK_MENU_ITEM(ref.w), title.c_str()); });
  }
  void SetTooltip(const std::string& tooltip) override {
    onGtkThread([ref = widget_, tooltip] { gtk_widget_set_tooltip_text(ref.w, tooltip.c_str()); });
  }
  void Disable() override {
    onGtkThread([ref = widget_] { gtk_widget_set_sensitive(ref.w, FALSE); });
  }
  void OnClick(std::function<void()> onClick) override {
    std::lock_guard lock(mu_);
    onClick_ = std::move(onClick);
  }

 private:
  void clicked() {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      fn = onClick_;
    }
    if (fn) fn();
  }

  WidgetRef widget_;
  std::mutex mu_;
  std::function<void()> onClick_;
};

class GtkFacility : public Facility {
 public:
  ~GtkFacility() override {
    items_.clear();
    if (indicator_) g_object_unref(indicator_);
    if (menu_) g_object_unref(menu_);
    if (!iconDir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(iconDir_, ec);
    }
  }

  void SetIcon(std::span<const uint8_t> png) override {
    // The indicator takes its icon from a file.
    if (iconDir_.empty()) {
      std::string tmpl = platform::TempDir() + "/bridge-tray-XXXXXX";
      if (::mkdtemp(tmpl.data()) == nullptr) return;
      iconDir_ = tmpl;
    }
    std::string path = iconDir_ + "/icon.png";
    {
      std::ofstream f(path, std::ios::binary | std::ios::trunc);
      f.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
      if (!f) return;
    }
    app_indicator_set_icon_full(indicator_, path.c_str(), tooltip_.c_str());
  }

  void SetTooltip(const std::string& tooltip) override {
    tooltip_ = tooltip;
    app_indicator_set_title(indicator_, tooltip.c_str());
    if (auto* icon = static_cast<GtkStatusIcon*>(g_object_get_data(G_OBJECT(indicator_), kStatusIconKey))) {
      setIconTooltip(icon, tooltip.c_str());
    }
  }

  std::shared_ptr<MenuItem> AddMenuItem(const std::string& title, const std::string& tooltip) override {
    GtkWidget* w = gtk_menu_item_new_with_label(title.c_str());
    if (!tooltip.empty()) gtk_widget_set_tooltip_text(w, tooltip.c_str());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
    gtk_widget_show(w);
    auto item = std::make_shared<GtkItem>(w);
    items_.push_back(item);
    return item;
  }

  void AddSeparator() override {
    GtkWidget* w = gtk_separator_menu_item_new();
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
    gtk_widget_show(w);
  }

  base::Result<> Run(std::function<void()> onReady, std::function<void()> onExit) override {
    if (!gtk_init_check(nullptr, nullptr)) {
      const char* display = std::getenv("DISPLAY");
      return base::Fail(base::Errorf("cannot open display {}", base::Quote(display ? display : "")));
    }
    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    indicator_ = APP_INDICATOR(g_object_new(trayIndicatorType(), "id", "tamsilo-hub-bridge", "category",
                                            "ApplicationStatus", "icon-name", "", nullptr));
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);

    onReady_ = std::move(onReady);
    readySource_ = g_idle_add(
        [](gpointer self) noexcept -> gboolean {
          auto* f = static_cast<GtkFacility*>(self);
          f->readySource_ = 0;
          if (f->onReady_) guarded("ready", f->onReady_);
          return G_SOURCE_REMOVE;
        },
        this);
    const guint queued = loopQueue().Attach();
    gtk_main();
    g_source_remove(queued);
    // A quit asked before the loop ran may end it before the tray was ever ready.
    if (readySource_ != 0) g_source_remove(readySource_);
    if (onExit) onExit();
    return {};
  }

  void Quit() override {
    if (quitAsked_.exchange(true)) return;
    // Asked before the loop runs, the request waits in the queue and ends the loop at its start.
    loopQueue().Post([] {
      if (gtk_main_level() > 0) gtk_main_quit();
    });
  }

 private:
  GtkWidget* menu_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  std::string tooltip_;
  std::string iconDir_;
  std::function<void()> onReady_;
  guint readySource_ = 0;
  std::vector<std::shared_ptr<GtkItem>> items_;
  std::atomic<bool> quitAsked_{false};
};

}  // namespace

std::shared_ptr<Facility> NewSystemFacility() { return std::make_shared<GtkFacility>(); }

}  // namespace tray
