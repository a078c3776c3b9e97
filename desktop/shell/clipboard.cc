/*
 * Puts a secret on the desktop clipboard, hands it out when a program asks for it, and takes it
 * back after a delay or at shutdown. Each copy is one heap-allocated Offer that GTK carries as
 * callback data: on_get reads it, on_clear deletes it, and its destructor wipes the text. Serial
 * numbers let a delayed clear tell whether the offer it was set up for is still the current one.
 */
#include "desktop/shell/clipboard.h"

#include <gtk/gtk.h>
#include <string.h>

namespace ostrelid::shell {

// Can outlive the clipboard object that made it, in which case owner is null and on_clear only
// deletes it.
struct GtkSecretClipboard::Offer {
  GtkSecretClipboard* owner;
  std::uint64_t serial;
  std::string text;
  // explicit_bzero is used because a plain memset just before the memory is freed may be optimised
  // away.
  ~Offer() { explicit_bzero(text.data(), text.size()); }
};

namespace {

enum Info : unsigned { kText = 1, kHint = 2 };

struct Clear {
  std::weak_ptr<GtkSecretClipboard> owner;
  std::uint64_t serial;
};

}  // namespace

GtkSecretClipboard::~GtkSecretClipboard() {
  // The clipboard keeps a pointer to us through its offer.
  if (offered_) offered_->owner = nullptr;
}

std::optional<std::string> GtkSecretClipboard::copy(std::string_view text) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::string(commands::kNoPrivateClipboard);
  GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
  if (clipboard == nullptr) return std::string(commands::kNoPrivateClipboard);

  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_text_targets(list, kText);
  // The atom keeps this pointer instead of copying the text, so it must point to a zero-terminated
  // string that lives as long as the program, as this literal does.
  gtk_target_list_add(list, gdk_atom_intern_static_string(kPasswordHintTarget.data()), 0, kHint);
  int count = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
  gtk_target_list_unref(list);

  auto* offer = new Offer{this, ++serial_, std::string(text)};
  const bool set = gtk_clipboard_set_with_data(
      clipboard, targets, static_cast<guint>(count),
      reinterpret_cast<GtkClipboardGetFunc>(&GtkSecretClipboard::on_get),
      reinterpret_cast<GtkClipboardClearFunc>(&GtkSecretClipboard::on_clear), offer);
  gtk_target_table_free(targets, count);
  if (!set) {
    delete offer;
    return std::string(commands::kNoPrivateClipboard);
  }
  // Never marked for storing (gtk_clipboard_set_can_store): a clipboard
  // manager would keep the secret after we are gone.
  offered_ = offer;

  // The timer holds the clipboard weakly, so a pending clear does not keep it alive.
  auto* clear = new Clear{weak_from_this(), offer->serial};
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(clear_after_.count()),
      +[](gpointer data) -> gboolean {
        auto* c = static_cast<Clear*>(data);
        // Only our own offer of that copy is taken back; a later copy, ours
        // or another program's, stays.
        auto owner = c->owner.lock();
        // After two quick copies with serials 1 and 2, the first timer finds 2 and does nothing;
        // the second timer clears.
        if (owner && owner->offered_ && owner->offered_->serial == c->serial) owner->clear();
        return G_SOURCE_REMOVE;
      },
      clear, +[](gpointer data) { delete static_cast<Clear*>(data); });
  return std::nullopt;
}

void GtkSecretClipboard::clear() {
  // With no offer of ours out, the content belongs to someone else and must stay.
  if (offered_ == nullptr) return;
  // The clipboard answers with on_clear, which wipes and forgets the offer.
  gtk_clipboard_clear(
      gtk_clipboard_get_for_display(gdk_display_get_default(), GDK_SELECTION_CLIPBOARD));
}

void GtkSecretClipboard::clear_on_shutdown(GApplication* app) {
  // Run before the application's own shutdown, which stores clipboards.
  g_signal_connect_data(
      app, "shutdown", G_CALLBACK(+[](GApplication*, gpointer data) {
        // The signal may fire after this object is gone, hence the weak pointer, which is freed
        // together with the closure.
        if (auto owner = static_cast<std::weak_ptr<GtkSecretClipboard>*>(data)->lock())
          owner->clear();
      }),
      new std::weak_ptr<GtkSecretClipboard>(weak_from_this()),
      +[](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<GtkSecretClipboard>*>(data); },
      GConnectFlags{});
}

void GtkSecretClipboard::on_get(void*, void* selection, unsigned info, void* data) {
  auto* offer = static_cast<Offer*>(data);
  auto* out = static_cast<GtkSelectionData*>(selection);
  if (info == kHint) {
    static constexpr char kSecret[] = "secret";
    // Format 8 means single bytes; the length leaves out the terminating zero, so 6 bytes are
    // sent.
    gtk_selection_data_set(out, gtk_selection_data_get_target(out), 8,
                           reinterpret_cast<const guchar*>(kSecret), sizeof kSecret - 1);
    return;
  }
  gtk_selection_data_set_text(out, offer->text.data(), static_cast<gint>(offer->text.size()));
}

void GtkSecretClipboard::on_clear(void*, void* data) {
  auto* offer = static_cast<Offer*>(data);
  // Clearing an older offer must not reset the pointer to a newer one.
  if (offer->owner && offer->owner->offered_ == offer) offer->owner->offered_ = nullptr;
  delete offer;
}

}  // namespace ostrelid::shell
