#pragma once
// A view context for headless view-model tests: it keeps every toast and
// dialog a model asked for; dialogs are answered by the test.
#include <string>
#include <vector>

#include "l10n/s.h"
#include "ui/view_context.h"

class RecordingContext : public ViewContext {
 public:
  const S& texts() const override { return S::current(); }
  void showToast(const std::string& text, rt::Duration = kDefaultToast) override { toasts.push_back(text); }
  void showDialog(DialogRequest request) override { dialogs.push_back(std::move(request)); }
  bool mounted() const override { return isMounted; }

  std::vector<std::string> toasts;
  std::vector<DialogRequest> dialogs;
  bool isMounted = true;
};
