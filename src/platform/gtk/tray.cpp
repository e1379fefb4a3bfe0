#include "platform/gtk/tray.hpp"

#include <dlfcn.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"
#include "core/log_targets.hpp"
#include "core/work_folder.hpp"

namespace vantorel::platform::gtk {

namespace {

constexpr std::string_view kTarget = core::log::kTargetLib;
constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

using NewWithPath = void* (*)(const char*, const char*, int, const char*);
using SetStatus = void (*)(void*, int);
using SetMenu = void (*)(void*, GtkMenu*);
using SetTitle = void (*)(void*, const char*);
using SetSecondaryTarget = void (*)(void*, GtkWidget*);

class GtkCheckItem final : public CheckItem {
 public:
  explicit GtkCheckItem(GtkCheckMenuItem* item) : item_(item) {}
  void set_checked(bool checked) override {
    // Setting the mark activates the item again in GTK; the menu handler must not see that.
    suppress_ = true;
    gtk_check_menu_item_set_active(item_, checked ? TRUE : FALSE);
    suppress_ = false;
  }
  bool suppressed() const { return suppress_; }

 private:
  GtkCheckMenuItem* item_;
  bool suppress_ = false;
};

void log_no_bus(std::string_view why) {
  core::log::warn(kTarget, "Sistem tepsisi kullanılamıyor (oturum veri yolu yok): {}", why);
}

// Whether the session bus can be reached without starting one: its address is
// in the environment, or the user's runtime folder holds its socket (where
// GLib looks next). Otherwise GLib would launch a bus (dbus-launch) for the
// tray alone.
bool session_bus_known() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return false;
  struct stat socket_stat {};
  const std::string socket = std::string(runtime) + "/bus";
  return ::stat(socket.c_str(), &socket_stat) == 0 && S_ISSOCK(socket_stat.st_mode);
}

}  // namespace

struct Tray::Impl {
  TraySetup setup;
  GCancellable* cancellable = g_cancellable_new();
  GDBusConnection* bus = nullptr;
  void* library = nullptr;
  void* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::unique_ptr<GtkCheckItem> mute_item;
  std::function<void(CheckItem& mute_item, std::string_view id)> menu_event;
  std::optional<core::WorkFolder> icon_dir;  // removed after the indicator has let go of it
  std::vector<std::string> ids;

  ~Impl() {
    g_cancellable_cancel(cancellable);
    g_object_unref(cancellable);
    if (indicator != nullptr) g_object_unref(indicator);
    if (menu != nullptr) g_object_unref(menu);
    if (bus != nullptr) g_object_unref(bus);
    // The library stays loaded: GObject types it registered cannot be unloaded.
  }

  // Builds the icon once the session bus has answered; a Warn line when it cannot.
  void build();
};

std::size_t remove_stale_tray_folders(const std::filesystem::path& base, std::chrono::system_clock::time_point now) {
  const core::WorkFolderKind kind{[](std::string_view name) { return core::is_made_name(name, kIconFolderPrefix); },
                                  [](std::string_view name) { return name == kIconFileName; }};
  return core::remove_left_over_folders(base, kind, now - kStaleIconFolderAge);
}

std::unique_ptr<Tray> Tray::create(TraySetup setup) {
  // What runs ended before they could remove it goes first, tray or not.
  remove_stale_tray_folders(core::temp_folder(), std::chrono::system_clock::now());
  if (!session_bus_known()) {
    log_no_bus("DBUS_SESSION_BUS_ADDRESS tanımsız");
    return nullptr;
  }
  std::unique_ptr<Tray> tray(new Tray());
  tray->impl_ = std::make_shared<Impl>();
  tray->impl_->setup = std::move(setup);
  // Connecting may take a while (authentication, a slow bus): the loop goes
  // on meanwhile, and the icon comes when the bus answers. The callback holds
  // the record weakly: the tray may be gone by then.
  g_bus_get(
      G_BUS_TYPE_SESSION, tray->impl_->cancellable,
      +[](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::weak_ptr<Impl>> weak(static_cast<std::weak_ptr<Impl>*>(data));
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_finish(result, &error);
        const std::shared_ptr<Impl> impl = weak->lock();
        if (bus == nullptr) {
          if (impl && !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            log_no_bus(error != nullptr ? error->message : "");
          }
          g_clear_error(&error);
          return;
        }
        if (!impl) {
          g_object_unref(bus);
          return;
        }
        // Kept while the icon lives: the indicator talks over the same connection.
        impl->bus = bus;
        impl->build();
      },
      new std::weak_ptr<Impl>(tray->impl_));
  return tray;
}

void Tray::Impl::build() {
  const std::vector<TrayMenuItem>& items = setup.items;
  const std::string_view icon_png = setup.icon_png;
  void* loaded = dlopen("libayatana-appindicator3.so.1", RTLD_NOW | RTLD_LOCAL);
  if (loaded == nullptr) {
    core::log::warn(kTarget, "Sistem tepsisi kullanılamıyor: {}", dlerror());
    return;
  }
  auto new_with_path = reinterpret_cast<NewWithPath>(dlsym(loaded, "app_indicator_new_with_path"));
  auto set_status = reinterpret_cast<SetStatus>(dlsym(loaded, "app_indicator_set_status"));
  auto set_menu = reinterpret_cast<SetMenu>(dlsym(loaded, "app_indicator_set_menu"));
  auto set_title = reinterpret_cast<SetTitle>(dlsym(loaded, "app_indicator_set_title"));
  auto set_secondary = reinterpret_cast<SetSecondaryTarget>(dlsym(loaded, "app_indicator_set_secondary_activate_target"));
  if (new_with_path == nullptr || set_status == nullptr || set_menu == nullptr) {
    core::log::warn(kTarget, "Sistem tepsisi kullanılamıyor: eksik işlev");
    return;
  }
  library = loaded;
  menu_event = std::move(setup.menu_event);

  // The icon file is given to the indicator by folder and name.
  std::string icon_name;
  if (!icon_png.empty()) {
    if (auto folder = core::WorkFolder::create(core::temp_folder(), kIconFolderPrefix)) {
      std::ofstream(folder->path() / std::string(kIconFileName), std::ios::binary) << icon_png;
      icon_dir.emplace(std::move(*folder));
      icon_name = "vantorel-tray";
    }
  }

  menu = gtk_menu_new();
  g_object_ref_sink(menu);
  ids.reserve(items.size());
  GtkWidget* show_item = nullptr;
  for (const auto& item : items) {
    GtkWidget* widget = item.check ? gtk_check_menu_item_new_with_label(item.text.c_str())
                                   : gtk_menu_item_new_with_label(item.text.c_str());
    if (item.check) {
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked ? TRUE : FALSE);
      mute_item = std::make_unique<GtkCheckItem>(GTK_CHECK_MENU_ITEM(widget));
    }
    if (item.id == setup.middle_click_item) show_item = widget;
    ids.push_back(item.id);
    g_object_set_data(G_OBJECT(widget), "vantorel-id", ids.back().data());
    g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* menu_item, gpointer data) {
                       auto* self = static_cast<Impl*>(data);
                       if (self->mute_item && self->mute_item->suppressed()) return;
                       const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(menu_item), "vantorel-id"));
                       if (id != nullptr && self->menu_event && self->mute_item) {
                         self->menu_event(*self->mute_item, id);
                       }
                     }),
                     this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  gtk_widget_show_all(menu);

  indicator = new_with_path("main-tray", icon_name.c_str(), kCategoryApplicationStatus,
                            !icon_dir ? nullptr : icon_dir->path().c_str());
  if (indicator == nullptr) {
    core::log::warn(kTarget, "Sistem tepsisi kullanılamıyor: simge oluşturulamadı");
    return;
  }
  if (set_title != nullptr) set_title(indicator, "Vantorel");
  set_menu(indicator, GTK_MENU(menu));
  // Indicators give no left click of their own; the middle click brings the window forward.
  if (set_secondary != nullptr && show_item != nullptr) set_secondary(indicator, show_item);
  set_status(indicator, kStatusActive);
}

Tray::~Tray() = default;

}  // namespace vantorel::platform::gtk
