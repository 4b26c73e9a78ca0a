// The settings commands, the update check and the link commands: argument
// decoding here, bodies in config/ and app/.
#include <string>
#include <vector>

#include "app/dispatcher.h"
#include "app/links.h"
#include "app/update_check.h"
#include "config/config.h"

namespace app {
namespace {

// Setters carry no value back: the page gets null on success and the error's text on failure.
Result<Json> answer(const Result<void>& r) {
  if (!r.ok()) return platform::err(r.error());
  return Json();
}

// An unset value becomes JSON null, so the page can tell it from a stored empty text.
Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }

using TextSetter = Result<void> (*)(const platform::App&, const std::string&);
using OptionalGetter = std::optional<std::string> (*)(const platform::App&);
using TextGetter = std::string (*)(const platform::App&);

// One row makes two commands: getter and setter are their names, and arg is the payload key the
// setter reads. load may find no value, which the page receives as null.
struct OptionalSetting {
  const char* getter;
  const char* setter;
  const char* arg;
  OptionalGetter load;
  TextSetter save;
};

// As OptionalSetting, but load returns a plain string, so the page gets a text in every case; what
// stands in for an unset value is up to the load function.
struct TextSetting {
  const char* getter;
  const char* setter;
  const char* arg;
  TextGetter load;
  TextSetter save;
};

// Getters run on a task each: a read waits only for a write under way in this
// process, never for a save that waits on another process's lock. Setters
// run in the order the page sent them.
void add_getter(CommandTable& t, const char* name, Body body) { t.add(name, Mode::kAsync, std::move(body)); }

// The body keeps arg as a bare pointer, so it must outlive the command table; the callers here
// pass string literals. A missing key or a value that is not a string fails before save is called.
void add_setter(CommandTable& t, const char* name, const char* arg, TextSetter save) {
  t.add(name, Mode::kInOrder, [arg, save](CommandCall& c) -> Result<Json> {
    TRY_ASSIGN(std::string value, c.text(arg));
    return answer(save(c.app(), value));
  });
}

// Sets one boolean of the Config, chosen by a pointer to member, so both flag commands share this
// code. The callback refers to this function's parameters and must therefore run before
// update_config returns. Assigning false stores a value; it does not make the setting unset again.
Result<void> save_flag(const platform::App& app, std::optional<bool> config::Config::*member, bool value) {
  return config::update_config(app, [&](config::Config& c) -> Result<void> {
    c.*member = value;
    return platform::ok();
  });
}

void register_settings(CommandTable& t) {
  add_getter(t, "get_api_key", [](CommandCall& c) -> Result<Json> {
    return optional_text(config::load_config(c.app()).groq_api_key);
  });
  // These lambdas capture nothing, which lets them convert to the plain function pointer
  // TextSetter. The inner callback does capture key by reference. The text is assigned as it came,
  // an empty one included.
  add_setter(t, "save_api_key", "apiKey", [](const platform::App& app, const std::string& key) {
    return config::update_config(app, [&](config::Config& c) -> Result<void> {
      c.groq_api_key = key;
      return platform::ok();
    });
  });

  // To add a plain text setting, add a row here; the loop below registers both commands. Command
  // names must be unique in the whole table, since a lookup returns the first match.
  static const TextSetting kTexts[] = {
      {"get_custom_prompt", "save_custom_prompt", "prompt", config::load_custom_prompt,
       config::save_custom_prompt},
      {"get_groq_model", "save_groq_model", "model", config::load_groq_model, config::save_groq_model},
      {"get_crm_mode", "save_crm_mode", "mode", config::load_crm_mode, config::save_crm_mode},
      {"get_text_size", "save_text_size", "size", config::load_text_size, config::save_text_size},
  };
  for (const auto& s : kTexts) {
    // The function pointer is copied into the body, so the command does not refer to the loop
    // variable.
    add_getter(t, s.getter, [load = s.load](CommandCall& c) -> Result<Json> { return Json(load(c.app())); });
    add_setter(t, s.setter, s.arg, s.save);
  }

  // Several rows share the key "clientId". They do not clash, because each setter looks it up in
  // its own call's payload.
  static const OptionalSetting kOptionals[] = {
      {"get_salesforce_client_id", "save_salesforce_client_id", "clientId",
       config::load_salesforce_client_id, config::save_salesforce_client_id},
      {"get_hubspot_client_id", "save_hubspot_client_id", "clientId", config::load_hubspot_client_id,
       config::save_hubspot_client_id},
      {"get_zoho_client_id", "save_zoho_client_id", "clientId", config::load_zoho_client_id,
       config::save_zoho_client_id},
      {"get_dynamics_tenant_id", "save_dynamics_tenant_id", "tenantId", config::load_dynamics_tenant_id,
       config::save_dynamics_tenant_id},
      {"get_dynamics_client_id", "save_dynamics_client_id", "clientId", config::load_dynamics_client_id,
       config::save_dynamics_client_id},
      {"get_crm_provider", "save_crm_provider", "provider", config::load_crm_provider,
       config::save_crm_provider},
      {"get_crm_object_type", "save_crm_object_type", "objectType", config::load_crm_object_type,
       config::save_crm_object_type},
      {"get_zapier_webhook_url", "save_zapier_webhook_url", "url", config::load_zapier_webhook_url,
       config::save_zapier_webhook_url},
  };
  for (const auto& s : kOptionals) {
    add_getter(t, s.getter,
               [load = s.load](CommandCall& c) -> Result<Json> { return optional_text(load(c.app())); });
    add_setter(t, s.setter, s.arg, s.save);
  }

  // The secret itself never goes back to the page.
  add_getter(t, "get_hubspot_client_secret", [](CommandCall& c) -> Result<Json> {
    // has_value() reduces the loaded secret to true or false, which is enough for the page to show
    // whether one is set.
    return Json(config::load_hubspot_client_secret(c.app()).has_value());
  });
  add_setter(t, "save_hubspot_client_secret", "clientSecret", config::save_hubspot_client_secret);

  add_getter(t, "get_enable_screenshots", [](CommandCall& c) -> Result<Json> {
    // Unset counts as on: a Config without this value answers true, and only a stored false
    // answers false.
    return Json(config::load_config(c.app()).enable_screenshots.value_or(true));
  });
  // Registered by hand because add_setter reads texts and this argument must be a JSON boolean:
  // the string "true" is refused. It still uses kInOrder, so quick on and off switches are saved
  // in the order they were dispatched.
  t.add("save_enable_screenshots", Mode::kInOrder, [](CommandCall& c) -> Result<Json> {
    TRY_ASSIGN(bool enabled, c.flag("enabled"));
    return answer(save_flag(c.app(), &config::Config::enable_screenshots, enabled));
  });
  add_getter(t, "get_crm_integration_enabled", [](CommandCall& c) -> Result<Json> {
    return Json(config::load_crm_integration_enabled(c.app()));
  });
  t.add("save_crm_integration_enabled", Mode::kInOrder, [](CommandCall& c) -> Result<Json> {
    TRY_ASSIGN(bool enabled, c.flag("enabled"));
    return answer(save_flag(c.app(), &config::Config::crm_integration_enabled, enabled));
  });

  add_getter(t, "get_selected_microphone", [](CommandCall& c) -> Result<Json> {
    // With no microphone stored the page gets the name "Default" instead of null.
    return Json(config::load_selected_microphone(c.app()).value_or("Default"));
  });
  add_setter(t, "save_selected_microphone", "name", config::save_selected_microphone);
}

void register_shell(CommandTable& t) {
  t.add("check_for_updates", Mode::kAsync, [](CommandCall&) -> Result<Json> { return check_for_updates(); });
  t.add("open_external_link", Mode::kAsync, [](CommandCall& c) -> Result<Json> {
    TRY_ASSIGN(std::string url, c.text("url"));
    return answer(open_external_link(url));
  });
  // Takes a dialog's arguments but shows none: documents come through the
  // page's own file input.
  t.add("open_file_dialog", Mode::kAsync, [](CommandCall& c) -> Result<Json> {
    // The arguments are still decoded so that a bad call fails as it would for other commands: a
    // missing title, or "yes" for multiple, gives an error. A well-formed call gets an empty list,
    // as if no file had been chosen.
    TRY_ASSIGN(std::string title, c.text("title"));
    TRY_ASSIGN(bool multiple, c.flag("multiple"));
    TRY_ASSIGN(std::vector<Json> filters, c.values("filters"));
    (void)title;
    (void)multiple;
    (void)filters;
    return Json::array();
  });
}

}  // namespace

void register_config_commands(CommandTable& table) {
  register_settings(table);
  register_shell(table);
}

}  // namespace app
