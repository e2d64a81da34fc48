// A test fixture with a temporary store and one session signed on to it, filespace
// "kvz" set. The session ends before the store is removed.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "storage/wrapper/session.h"
#include "tests/support/temp-store.h"

class StoreSessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        session_ = std::make_unique<OKR_Vorn::Session>(store_.description());
        ASSERT_EQ(session_->set_filespace("kvz", "ZOLTV3", "rr"), 0);
    }
    kvztest::TempStore store_;
    std::unique_ptr<OKR_Vorn::Session> session_;
};
