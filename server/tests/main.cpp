#include <gtest/gtest.h>

#include <QCoreApplication>

#include "json_log.h"

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  velanto::server::setLogEnabled(false);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
