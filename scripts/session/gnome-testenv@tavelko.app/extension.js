/* Test environment only (scripts/testenv --gnome): turns on unsafe mode, so that
 * org.gnome.Shell.Eval and org.gnome.Shell.Screenshot answer the test harness. */
class Extension {
    enable() { global.context.unsafe_mode = true; }
    disable() { global.context.unsafe_mode = false; }
}
function init() { return new Extension(); }
