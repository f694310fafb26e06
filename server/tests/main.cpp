#include <gtest/gtest.h>

#include <QCoreApplication>

#include "epoll_dispatcher.h"
#include "json_log.h"

int main(int argc, char **argv) {
  // The tests' own clients and in-process servers run on the dispatcher the
  // server program runs on.
  QCoreApplication::setEventDispatcher(new velanto::server::EpollEventDispatcher);
  QCoreApplication app(argc, argv);
  velanto::server::setLogEnabled(false);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
