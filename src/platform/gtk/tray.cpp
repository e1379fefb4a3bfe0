#include "platform/gtk/tray.hpp"

#include <dlfcn.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <stdlib.h>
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

}  // namespace

struct Tray::Impl {
  void* library = nullptr;
  void* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::unique_ptr<GtkCheckItem> mute_item;
  std::function<void(CheckItem& mute_item, std::string_view id)> menu_event;
  std::optional<core::WorkFolder> icon_dir;  // removed after the indicator has let go of it
  std::vector<std::string> ids;

  ~Impl() {
    if (indicator != nullptr) g_object_unref(indicator);
    if (menu != nullptr) g_object_unref(menu);
    // The library stays loaded: GObject types it registered cannot be unloaded.
  }
};

std::size_t remove_stale_tray_folders(const std::filesystem::path& base, std::chrono::system_clock::time_point now) {
  const core::WorkFolderKind kind{[](std::string_view name) { return core::is_made_name(name, kIconFolderPrefix); },
                                  [](std::string_view name) { return name == kIconFileName; }};
  return core::remove_left_over_folders(base, kind, now - kStaleIconFolderAge);
}

std::unique_ptr<Tray> Tray::create(TraySetup setup) {
  // What runs ended before they could remove it goes first, tray or not.
  remove_stale_tray_folders(core::temp_folder(), std::chrono::system_clock::now());
  const std::vector<TrayMenuItem>& items = setup.items;
  const std::string_view icon_png = setup.icon_png;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    core::log::warn(kTarget, "Sistem tepsisi kullanılamıyor (oturum veri yolu yok): {}",
                    error != nullptr ? error->message : "");
    g_clear_error(&error);
    return nullptr;
  }
  g_object_unref(bus);

  void* library = dlopen("libayatana-appindicator3.so.1", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    core::log::warn(kTarget, "Sistem tepsisi kullanılamıyor: {}", dlerror());
    return nullptr;
  }
  auto new_with_path = reinterpret_cast<NewWithPath>(dlsym(library, "app_indicator_new_with_path"));
  auto set_status = reinterpret_cast<SetStatus>(dlsym(library, "app_indicator_set_status"));
  auto set_menu = reinterpret_cast<SetMenu>(dlsym(library, "app_indicator_set_menu"));
  auto set_title = reinterpret_cast<SetTitle>(dlsym(library, "app_indicator_set_title"));
  auto set_secondary = reinterpret_cast<SetSecondaryTarget>(dlsym(library, "app_indicator_set_secondary_activate_target"));
  if (new_with_path == nullptr || set_status == nullptr || set_menu == nullptr) {
    core::log::warn(kTarget, "Sistem tepsisi kullanılamıyor: eksik işlev");
    return nullptr;
  }

  std::unique_ptr<Tray> tray(new Tray());
  tray->impl_ = std::make_unique<Impl>();
  Impl& impl = *tray->impl_;
  impl.library = library;
  impl.menu_event = std::move(setup.menu_event);

  // The icon file is given to the indicator by folder and name.
  std::string icon_name;
  if (!icon_png.empty()) {
    if (auto folder = core::WorkFolder::create(core::temp_folder(), kIconFolderPrefix)) {
      std::ofstream(folder->path() / std::string(kIconFileName), std::ios::binary) << icon_png;
      impl.icon_dir.emplace(std::move(*folder));
      icon_name = "vantorel-tray";
    }
  }

  impl.menu = gtk_menu_new();
  g_object_ref_sink(impl.menu);
  impl.ids.reserve(items.size());
  GtkWidget* show_item = nullptr;
  for (const auto& item : items) {
    GtkWidget* widget = item.check ? gtk_check_menu_item_new_with_label(item.text.c_str())
                                   : gtk_menu_item_new_with_label(item.text.c_str());
    if (item.check) {
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked ? TRUE : FALSE);
      impl.mute_item = std::make_unique<GtkCheckItem>(GTK_CHECK_MENU_ITEM(widget));
    }
    if (item.id == setup.middle_click_item) show_item = widget;
    impl.ids.push_back(item.id);
    g_object_set_data(G_OBJECT(widget), "vantorel-id", impl.ids.back().data());
    g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* menu_item, gpointer data) {
                       auto* self = static_cast<Impl*>(data);
                       if (self->mute_item && self->mute_item->suppressed()) return;
                       const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(menu_item), "vantorel-id"));
                       if (id != nullptr && self->menu_event && self->mute_item) {
                         self->menu_event(*self->mute_item, id);
                       }
                     }),
                     &impl);
    gtk_menu_shell_append(GTK_MENU_SHELL(impl.menu), widget);
  }
  gtk_widget_show_all(impl.menu);

  impl.indicator = new_with_path("main-tray", icon_name.c_str(), kCategoryApplicationStatus,
                                 !impl.icon_dir ? nullptr : impl.icon_dir->path().c_str());
  if (impl.indicator == nullptr) {
    core::log::warn(kTarget, "Sistem tepsisi kullanılamıyor: simge oluşturulamadı");
    return nullptr;
  }
  if (set_title != nullptr) set_title(impl.indicator, "Vantorel");
  set_menu(impl.indicator, GTK_MENU(impl.menu));
  // Indicators give no left click of their own; the middle click brings the window forward.
  if (set_secondary != nullptr && show_item != nullptr) set_secondary(impl.indicator, show_item);
  set_status(impl.indicator, kStatusActive);
  return tray;
}

Tray::~Tray() = default;

}  // namespace vantorel::platform::gtk
