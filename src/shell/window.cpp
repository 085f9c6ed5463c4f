// A shell window: GTK window, WebKit view, the page bridge's native end and the navigation rules.
#include "shell/window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "shell/bridge.hpp"
#include "shell/shell.hpp"

namespace tvx::shell {

namespace {

// Only pages of our own origin may be shown: every other navigation (a link, a dropped file, a
// script's redirect) and every new window is refused; the link opener exists for outside pages.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer user) {
  auto* self = static_cast<App*>(user);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri && self->context().is_own_origin(origin_of(uri))) {
        webkit_policy_decision_use(decision);
      } else {
        // Said where a developer looks: a page that tries to leave our origin is a fault or an attack.
        std::fprintf(stderr, "tunvexor: refused a navigation to %.200s\n", uri ? uri : "(no address)");
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer user) {
  static_cast<Window*>(user)->request_close();
  return TRUE;  // the window itself is never destroyed
}

// The window is not maximizable: a maximize from anywhere (a window manager's double click) is undone.
gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer) {
  if ((event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) && (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED)) {
    gtk_window_unmaximize(GTK_WINDOW(widget));
  }
  return FALSE;
}

// Our own page failing to load is a broken build or a damaged asset: say so where it is seen.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
  std::fprintf(stderr, "tunvexor: cannot load %s: %s\n", uri ? uri : "the page", error ? error->message : "unknown error");
  return FALSE;
}

// A crashed web process leaves a blank window; load the page again.
gboolean on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
  webkit_web_view_reload(view);
  return FALSE;
}

void return_answer(WebKitScriptMessageReply* reply, JSCContext* js, const client::CallAnswer& answer) {
  const std::string text = write_bridge_answer(answer);
  JSCValue* v = jsc_value_new_string(js, text.c_str());
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
}

// The page's promise of one command call, held by the call's answer function wherever it goes.
struct PendingReply {
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c) : reply(r), js(c) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    // A call dropped unanswered must not leave the page's promise waiting for ever.
    const bool unanswered = !answered.exchange(true);
    App::post_to_main([r = reply, c = js, unanswered] {
      if (unanswered) return_answer(r, c, std::unexpected(json::OrderedJson("The command ended without an answer")));
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    });
  }
  WebKitScriptMessageReply* reply;
  JSCContext* js;
  std::atomic<bool> answered{false};
};

// Turns the named WebKit features off; a name this WebKit does not know is passed over.
void disable_features(WebKitSettings* settings, std::initializer_list<std::string_view> names) {
  WebKitFeatureList* all = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(all); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(all, i);
    const std::string_view id = webkit_feature_get_identifier(feature);
    if (std::find(names.begin(), names.end(), id) != names.end()) webkit_settings_set_feature_enabled(settings, feature, FALSE);
  }
  webkit_feature_list_unref(all);
}

}  // namespace

std::expected<std::unique_ptr<Window>, std::string> Window::create(App& app, const WindowConfig& config,
                                                                  WebKitWebContext* web_context, bool automation) {
  std::unique_ptr<Window> w(new Window(app, config));
  w->token_ = make_bridge_token();

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string script = bridge_script(w->token_);
  const std::string own_pages = std::string(kOrigin) + "/*";
  std::vector<const char*> allow = {own_pages.c_str()};
  std::string dev_pages;
  if (app.context().build.dev_url) {
    dev_pages = origin_of(*app.context().build.dev_url) + "/*";
    allow.push_back(dev_pages.c_str());
  }
  allow.push_back(nullptr);
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                             allow.data(), nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  const std::string handler(kHandlerName);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(), nullptr)) {
    g_object_unref(content);
    return std::unexpected("cannot register the page bridge");
  }
  g_signal_connect(content, ("script-message-with-reply-received::" + handler).c_str(),
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer user) -> gboolean {
                     static_cast<Window*>(user)->on_script_message(value, reply);
                     return TRUE;
                   }),
                   w.get());

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, config.scripts);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, automation);
  // Under a driver the page's console goes to the output, where a test can show it.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, automation);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  // The page's clocks (status polls, the connected time, the scenario tick) must keep their pace
  // while the window is hidden in the tray or minimized: no throttling of a hidden page's timers.
  disable_features(settings, {"HiddenPageDOMTimerThrottling", "HiddenPageDOMTimerThrottlingAutoIncreases"});

  w->view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                          content, "settings", settings, "is-controlled-by-automation",
                                          automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_signal_connect(w->view_, "decide-policy", G_CALLBACK(on_decide_policy), &app);
  g_signal_connect(w->view_, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(w->view_, "load-failed", G_CALLBACK(on_load_failed), nullptr);
  g_signal_connect(w->view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);

  w->window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(w->window_);
  gtk_window_set_title(win, config.title.c_str());
  gtk_window_set_decorated(win, config.decorations);
  gtk_window_set_resizable(win, config.resizable);
  gtk_window_set_default_size(win, config.width, config.height);
  gtk_widget_set_size_request(GTK_WIDGET(w->view_), config.width, config.height);
  if (config.centred) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(win, config.always_on_top);
  gtk_window_set_keep_below(win, config.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(win, config.skip_taskbar);
  gtk_window_set_accept_focus(win, TRUE);
  gtk_window_set_focus_on_map(win, config.focused);
  if (!config.maximizable) g_signal_connect(w->window_, "window-state-event", G_CALLBACK(on_window_state), nullptr);
  gtk_container_add(GTK_CONTAINER(w->window_), GTK_WIDGET(w->view_));
  g_signal_connect(w->window_, "delete-event", G_CALLBACK(on_delete_event), w.get());
  // Our own reference: the window outlives any close and is released only with this record.
  g_object_ref_sink(w->window_);
  return w;
}

Window::~Window() {
  if (window_) {
    gtk_widget_destroy(window_);
    g_object_unref(window_);
  }
}

void Window::open(const std::string& url) {
  gtk_widget_show_all(window_);
  if (config_.visible) {
    gtk_window_present(GTK_WINDOW(window_));
  } else {
    gtk_widget_hide(window_);
  }
  webkit_web_view_load_uri(view_, url.c_str());
}

std::string Window::page_origin() const {
  const char* uri = webkit_web_view_get_uri(view_);
  return uri ? origin_of(uri) : std::string{};
}

void Window::evaluate(const std::string& script) {
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void Window::on_script_message(void* raw_value, void* raw_reply) {
  auto* value = static_cast<JSCValue*>(raw_value);
  auto* reply = static_cast<WebKitScriptMessageReply*>(raw_reply);
  JSCContext* js = jsc_value_get_context(value);
  auto answer = [&](const client::CallAnswer& a) { return_answer(reply, js, a); };

  // The top frame's page must be ours now, and the message must carry this view's token (which
  // only the script injected into our own top frame knows).
  const std::string origin = page_origin();
  if (!app_.context().is_own_origin(origin) || !jsc_value_is_string(value)) {
    answer(std::unexpected(json::OrderedJson(std::string(kNotAllowed))));
    return;
  }
  gchar* raw = jsc_value_to_string(value);
  auto message = read_bridge_message(raw ? raw : "", token_);
  g_free(raw);
  if (!message) {
    answer(std::unexpected(json::OrderedJson(std::string(kNotAllowed))));
    return;
  }

  if (message->kind == BridgeMessage::Kind::Window) {
    const std::string permission = "window." + message->name;
    if (!app_.context().allows(config_.label, origin, permission)) {
      answer(std::unexpected(json::OrderedJson(std::string(kNotAllowed))));
      return;
    }
    std::expected<void, std::string> done;
    if (message->name == "minimize") {
      done = minimize();
    } else if (message->name == "hide") {
      done = hide();
    } else if (message->name == "close") {
      request_close();
    } else if (message->name == "start_dragging") {
      done = start_dragging();
    }
    answer(done ? client::CallAnswer(nullptr) : std::unexpected(json::OrderedJson(done.error())));
    return;
  }

  // A command: answered once, from whichever thread the command ends on, always on the main thread.
  webkit_script_message_reply_ref(reply);
  g_object_ref(js);
  auto pending = std::make_shared<PendingReply>(reply, js);
  client::InvokeCall call;
  call.name = std::move(message->name);
  call.args = std::move(message->args);
  call.respond = [pending](client::CallAnswer a) {
    if (pending->answered.exchange(true)) return;
    App::post_to_main([pending, a = std::move(a)] { return_answer(pending->reply, pending->js, a); });
  };
  app_.handle_invoke(std::move(call));
}

std::expected<void, std::string> Window::unminimize() {
  gtk_window_deiconify(GTK_WINDOW(window_));
  return {};
}

std::expected<void, std::string> Window::show() {
  gtk_widget_show(window_);
  return {};
}

std::expected<void, std::string> Window::set_focus() {
  gtk_window_present_with_time(GTK_WINDOW(window_), GDK_CURRENT_TIME);
  return {};
}

std::expected<void, std::string> Window::minimize() {
  gtk_window_iconify(GTK_WINDOW(window_));
  return {};
}

std::expected<void, std::string> Window::hide() {
  if (app_.tray_reaches_user()) {
    gtk_widget_hide(window_);
    return {};
  }
  // Hidden with no tray icon to bring it back, the window would be lost until the next start:
  // minimized, it stays in the task bar or dock.
  static std::atomic<bool> told{false};
  if (!told.exchange(true)) {
    std::fputs("tunvexor: no tray host shows the icon on this desktop: the window is minimized instead of hidden\n",
               stderr);
  }
  return minimize();
}

std::expected<void, std::string> Window::start_dragging() {
  // The page asks after its own mouse press: drag from where the pointer is now.
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return std::unexpected("no pointer to drag with");
  gint x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(window_), GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
  return {};
}

void Window::request_close() {
  WindowEvent event;
  event.kind = WindowEvent::Kind::CloseRequested;
  app_.dispatch_window_event(*this, event);
  if (!event.close_prevented) hide();
}

}  // namespace tvx::shell
