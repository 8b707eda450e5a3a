#pragma once

class QMenu;
class QMenuBar;
class Updater;

/// Puts "About Halvern" and directly below it "Check for Updates…" at the top of the menu bar's
/// "Halvern" menu, making that menu (first in the bar) when there is none, and separates them
/// from the menu's other items. Returns the menu.
/// Main thread; the updater must live as long as the menu bar.
QMenu* addHalvernMenuItems(QMenuBar& menuBar, Updater& updater);
