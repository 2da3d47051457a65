#pragma once

// Posts the application's desktop notifications.
namespace Notifier {
// Connects to the notification service and routes clicks to the state.
void setup();
} // namespace Notifier
