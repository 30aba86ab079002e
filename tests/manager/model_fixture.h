// The dialog's model over a RecordingView and a FakeServiceManager, in a
// private base folder: what the model tests of one Apply share. Test-only.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/text.h"
#include "manager/core/panel_model.h"
#include "tests/manager/recording_view.h"

namespace trova::testkit {

// The three fields and the button of one Apply.
struct ApplyFields {
  PanelField host, user, password;
  bool (PanelModel::*apply)();
};
inline constexpr ApplyFields kDirectoryApply{PanelField::kAdHost, PanelField::kAdUser,
                                             PanelField::kAdPassword, &PanelModel::ApplyDirectory};
inline constexpr ApplyFields kHsmApply{PanelField::kHsmHost, PanelField::kHsmUser,
                                       PanelField::kHsmPassword, &PanelModel::ApplyHsm};

class ModelFixture : public ::testing::Test {
 protected:
  // The base folder (its deployment naming these CA files) and the model,
  // opened as the dialog opens it.
  void OpenModel(const std::string& hsmCaFile, const std::string& directoryCaFile = "") {
    base_ = std::make_unique<PanelBase>(hsmCaFile, directoryCaFile);
    model_ = std::make_unique<PanelModel>(view_, services_);
    model_->Initialize();
  }
  // Types the three fields of one Apply, forgets what the view recorded so
  // far and presses the button.
  bool TypeAndApply(const ApplyFields& apply, const std::string& host, const std::string& user,
                    const std::string& password) {
    view_.fields[apply.host] = WidenText(host);
    view_.fields[apply.user] = WidenText(user);
    view_.fields[apply.password] = WidenText(password);
    view_.messages.clear();
    view_.events.clear();
    return (model_.get()->*apply.apply)();
  }

  std::unique_ptr<PanelBase> base_;
  RecordingView view_;
  FakeServiceManager services_;
  std::unique_ptr<PanelModel> model_;
};

}  // namespace trova::testkit
