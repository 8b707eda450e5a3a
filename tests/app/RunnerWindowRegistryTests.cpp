#include "UITestFixture.h"

#include "app/RunnerWindowRegistry.h"
#include "ui/display/VirtualMachineHostView.h"

namespace {

using RunnerWindowRegistryTest = UITestFixture;

TEST_F(RunnerWindowRegistryTest, OneWindowPerMachineTitledWithItsName) {
    const VMListing ubuntu = addMachine(QStringLiteral("Ubuntu"));
    const VMListing debian = addMachine(QStringLiteral("Debian"));
    RunnerWindowRegistry registry(*library, *runner, RunnerWindowRegistry::vmRunnerWindows());

    registry.open(ubuntu.bundle.url);
    QWidget* first = registry.window(ubuntu.bundle.url);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(first->windowTitle(), QStringLiteral("Ubuntu"));
    // Shown at once at the display's proportions, not at the default size it was made with.
    const QSize display = first->findChild<VirtualMachineHostView*>()->size();
    EXPECT_NEAR(double(display.width()) / display.height(), 1920.0 / 1080.0, 0.01);

    // Opening it again brings the same window back, even minimised.
    first->showMinimized();
    registry.open(ubuntu.bundle.url);
    EXPECT_EQ(registry.window(ubuntu.bundle.url), first);
    EXPECT_FALSE(first->isMinimized());
    registry.open(debian.bundle.url);
    EXPECT_EQ(registry.openURLs().size(), 2);
    EXPECT_NE(registry.window(debian.bundle.url), first);

    // A closed window leaves the registry; the next open makes a new one. (A running machine's
    // window would ask first.)
    processEvents();
    engineMachine(ubuntu.bundle.url)->guestStops();
    processEvents();
    first->close();
    processEvents();
    EXPECT_EQ(registry.window(ubuntu.bundle.url), nullptr);
    EXPECT_EQ(registry.openURLs(), QList<QUrl>{debian.bundle.url});
    registry.open(ubuntu.bundle.url);
    EXPECT_NE(registry.window(ubuntu.bundle.url), nullptr);
}

TEST_F(RunnerWindowRegistryTest, TheFactoryDecidesTheWindowAndGetsTheEnvironment) {
    const VMListing ubuntu = addMachine(QStringLiteral("Ubuntu"));
    QList<QUrl> asked;
    RunnerWindowRegistry registry(*library, *runner,
                                  [&](const QUrl& url, const Environment& environment) {
                                      asked << url;
                                      EXPECT_EQ(&environment.library, library.get());
                                      EXPECT_EQ(&environment.runner, runner.get());
                                      auto* w = new QWidget;
                                      w->setObjectName(QStringLiteral("custom"));
                                      return w;
                                  });
    // Views open windows through the environment's action.
    registry.environment().openRunnerWindow(ubuntu.bundle.url);
    registry.environment().openRunnerWindow(ubuntu.bundle.url);
    EXPECT_EQ(asked, QList<QUrl>{ubuntu.bundle.url});
    EXPECT_EQ(registry.window(ubuntu.bundle.url)->objectName(), QStringLiteral("custom"));
}

}  // namespace
