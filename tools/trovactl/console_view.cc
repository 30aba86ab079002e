/*
 * Stands in for the dialog: field texts and list selections live in maps, where a handler reads
 * back what the command stored, and messages go to the terminal. A field never set reads as empty
 * text and a list without a selection as -1.
 */
#include "tools/trovactl/console_view.h"

#include <cstdio>

#include "common/text.h"

namespace trova {

void ConsoleView::SetFieldText(PanelField field, const std::u16string& text) {
  fields_[field] = text;
}

std::u16string ConsoleView::FieldText(PanelField field) const {
  auto it = fields_.find(field);
  return it == fields_.end() ? std::u16string() : it->second;
}

// The items themselves are not kept; filling a list only clears its selection.
void ConsoleView::FillList(PanelList list, const std::vector<std::u16string>&) {
  selected_[list] = -1;
}

void ConsoleView::SelectIndex(PanelList list, int index) {
  selected_[list] = index;
}

int ConsoleView::CurrentIndex(PanelList list) const {
  auto it = selected_.find(list);
  return it == selected_.end() ? -1 : it->second;
}

MessageAnswer ConsoleView::ShowMessage(const Message& message) {
  const bool error = message.icon != MessageIcon::kInformation;
  // Counts error icons alone: other non-information messages also go to standard error but leave
  // errorsShown() unchanged.
  if (message.icon == MessageIcon::kError) ++errors_;
  std::string text = EncodeUtf8(message.text);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  std::FILE* out = error ? stderr : stdout;
  std::fprintf(out, "%s\n%s\n", EncodeUtf8(message.caption).c_str(), text.c_str());
  std::fflush(out);
  return message.buttons == MessageButtons::kYesNo ? MessageAnswer::kNo : MessageAnswer::kOk;
}

}  // namespace trova
