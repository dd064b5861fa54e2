#pragma once
// Draws the model's menu entries into a QMenu. Texts are shown as they stand: an "&" is doubled so
// that Qt does not take it for a mnemonic marker.
#include <QMenu>
#include <functional>
#include <string_view>
#include <vector>

#include "shell/menu_model.hpp"

namespace nimbrel::shell::qt {

QString menuText(std::string_view text);

// Replaces the menu's contents with `items`; choosing an entry calls `onAction` with its action.
void fillMenu(QMenu& menu, const std::vector<MenuItem>& items,
              const std::function<void(const MenuAction&)>& onAction);

}  // namespace nimbrel::shell::qt
