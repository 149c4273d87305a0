#include "desktop/message_dialog.hpp"

#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "desktop/shell.hpp"

namespace vx::desktop {

namespace {

// What the waiting thread and the dialog's signal handlers share.
struct DialogAnswer {
  std::mutex mutex;
  std::condition_variable_any changed;
  bool answered = false;
  std::optional<std::size_t> pressed;

  void answer(std::optional<std::size_t> button) {
    {
      std::lock_guard lock(mutex);
      if (answered) return;
      answered = true;
      pressed = button;
    }
    changed.notify_all();
  }
};

struct DialogHandle {
  std::shared_ptr<DialogAnswer> answer;
  std::size_t buttons = 0;
};

void on_response(GtkDialog* dialog, gint response, gpointer data) noexcept {
  auto* handle = static_cast<DialogHandle*>(data);
  std::optional<std::size_t> pressed;
  if (response >= 0 && static_cast<std::size_t>(response) < handle->buttons) pressed = static_cast<std::size_t>(response);
  handle->answer->answer(pressed);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// A dialog destroyed without a response (the loop ending) counts as closed.
void on_destroy(GtkWidget* /*dialog*/, gpointer data) noexcept {
  std::unique_ptr<DialogHandle> handle(static_cast<DialogHandle*>(data));
  handle->answer->answer(std::nullopt);
}

void show_dialog(const MessageDialogContent& content, const std::shared_ptr<DialogAnswer>& answer) noexcept {
  try {
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
                                               content.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), content.title.c_str());
    // No parent window to sit above: the screen tab is hidden while the box is up.
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    for (std::size_t i = 0; i < content.buttons.size(); ++i) {
      gtk_dialog_add_button(GTK_DIALOG(dialog), content.buttons[i].c_str(), static_cast<gint>(i));
    }
    auto handle = std::make_unique<DialogHandle>(DialogHandle{answer, content.buttons.size()});
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), handle.get());
    g_signal_connect(dialog, "destroy", G_CALLBACK(on_destroy), handle.release());
    gtk_window_present(GTK_WINDOW(dialog));
  } catch (...) {
    answer->answer(std::nullopt);
  }
}

// Queued work the loop drops unrun (it is ending) answers as a closed dialog, so nobody waits.
struct PostedDialog {
  MessageDialogContent content;
  std::shared_ptr<DialogAnswer> answer;
  bool shown = false;
  ~PostedDialog() {
    if (!shown) answer->answer(std::nullopt);
  }
};

}  // namespace

Result<std::optional<std::size_t>> run_message_dialog(Shell& shell, MessageDialogContent content,
                                                      std::stop_token stop) {
  auto answer = std::make_shared<DialogAnswer>();
  auto posted = std::make_shared<PostedDialog>();
  posted->content = std::move(content);
  posted->answer = answer;
  if (!shell.post([posted] {
        posted->shown = true;
        show_dialog(posted->content, posted->answer);
      })) {
    return fail(std::string(kShellShuttingDown));
  }
  // A loop that ends leaves its windows unanswered: the wait looks at it now and then.
  std::unique_lock lock(answer->mutex);
  while (!answer->changed.wait_for(lock, stop, std::chrono::milliseconds(250), [&] { return answer->answered; })) {
    if (stop.stop_requested()) return fail(std::string(kDialogEnded));
    lock.unlock();
    const bool running = shell.post([] {});
    lock.lock();
    if (!running && !answer->answered) return fail(std::string(kShellShuttingDown));
  }
  return answer->pressed;
}

}  // namespace vx::desktop
