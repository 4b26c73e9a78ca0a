/*
 * Fills the platform's Context from the identity constants and the generated assets, policy and
 * icon; context_creation_closure only forwards to that. The identifier placed here is the one
 * app_main gives the App before claiming the settings folder.
 */
#include "app/context.h"

#include "app/generated_assets.h"
#include "app/identity.h"

namespace app {

platform::Context generated_context() {
  platform::Context context;
  context.package = {kProductName, kVersion, kIdentifier};
  platform::WindowConfig main;
  main.label = "main";
  main.title = kProductName;
  main.url = "index.html";
  main.width = 800;
  main.height = 600;
  context.windows.push_back(main);
  context.assets = generated::assets();
  context.content_security_policy = generated::content_security_policy();
  context.icon_rgba = generated::icon_rgba();
  context.icon_size = 16;
  return context;
}

platform::Context context_creation_closure() { return generated_context(); }

}  // namespace app
