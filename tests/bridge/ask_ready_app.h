// Gives an App what the ask routes need: the recorder's state and an
// assistant whose chat service is the test's fake, with HOME in the test's
// own folder.
#pragma once

#include <memory>
#include <string>

#include "assistant/assistant.h"
#include "audio/app_state.h"
#include "config/temp_settings.h"
#include "fakes/fake_screen.h"
#include "platform/app.h"

namespace testing_http {

inline void make_ready_for_asks(platform::App& app, testenv::TempSettings& settings,
                                const std::string& chat_url) {
  settings.env().set("HOME", settings.root().string());
  app.manage(std::make_unique<audio::AppState>());
  app.manage(std::make_unique<assistant::AssistantServices>(assistant::AssistantServices{
      assistant::GroqClient(chat_url), std::make_unique<fakes::FakeScreen>()}));
}

}  // namespace testing_http
