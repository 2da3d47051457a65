/*
 * Builds the opening and closing pages of the onboarding: one greets the user and offers a
 * sign-in, the other gives tips and takes the open-at-login choice. Neither page switches to
 * another itself; it calls the function it was given, and the owner decides what follows. Welcome
 * builds its signed-in and signed-out sections once, and refresh then shows the one that fits
 * AppState. A token that appears while the page is there moves it on without a click, whereas a
 * page made with a token waits for Next.
 */
#include "ui/OnboardingSteps.h"

#include "app/AppState.h"
#include "common/Text.h"
#include "platform/Desktop.h"
#include "service/Config.h"
#include "ui/Brand.h"
#include "ui/Layout.h"
#include "ui/Onboarding.h"
#include "ui/PillButton.h"
#include "ui/SymbolView.h"
#include "ui/TextBlock.h"
#include "ui/WrappingText.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace OnboardingSteps {

// The label does not wrap, so a long title raises the page's minimum width instead of breaking
// into two lines.
QLabel* centredTitle(const QString& text, QWidget* parent) {
    auto* title = new QLabel(text, parent);
    title->setFont(Style::title2());
    title->setAlignment(Qt::AlignHCenter);
    return title;
}

// ---- Welcome ----

Welcome::Welcome(AppState& state, std::function<void()> next, QWidget* parent)
    : QWidget(parent), m_state(state), m_next(std::move(next)),
      m_hadToken(state.token().has_value()) {
    setObjectName(QStringLiteral("welcome"));
    auto* root = vbox(this, 14);
    buildIntro(root);
    // Takes the spare height, so the section below sits at the bottom of the page. Of the two
    // sections one is hidden, and a hidden widget takes no room in a layout.
    root->addStretch(1);
    root->addSpacing(8);
    m_signedIn = buildSignedIn();
    root->addWidget(m_signedIn);
    m_signedOut = buildSignedOut();
    root->addWidget(m_signedOut);
    connect(&m_state, &AppState::changed, this, &Welcome::refresh);
    // Both sections must exist by now, as refresh writes to widgets in each of them. m_hadToken
    // was set from the same state in the initialiser list, so this first call does not count as a
    // new sign-in and cannot call m_next from inside the constructor.
    refresh();
}

void Welcome::buildIntro(QVBoxLayout* root) {
    auto* icon = new QLabel(this);
    // The screen's pixel ratio is passed along for the image; the fixed size and the scaled
    // contents keep it at 72 × 72 in the layout however many pixels it has.
    QPixmap pixmap = QPixmap::fromImage(appIcon(72, devicePixelRatioF()));
    icon->setPixmap(pixmap);
    icon->setFixedSize(72, 72);
    icon->setScaledContents(true);
    root->addWidget(icon, 0, Qt::AlignHCenter);
    root->addWidget(centredTitle(tx("欢迎用 Tavelko", "Welcome to Tavelko"), this));
    root->addWidget(wrappingText(
        tx("开会时提醒你录音，录完自动传上去出纪要。腾讯会议、飞书、钉钉、Zoom 都能用。",
           "I'll offer to record your meetings and turn them into notes. Works with Zoom, "
           "Teams, Meet, and more."),
        Style::body(), Style::secondary(), Qt::AlignHCenter, this));
    // Asked once, while the page is built: the warning does not come or go afterwards.
    if (!Onboarding::installedProperly()) {
        auto* warning = new QWidget(this);
        warning->setObjectName(QStringLiteral("installWarning"));
        auto* h = hbox(warning, 6);
        const QColor orange(255, 149, 0);
        // The symbol is as tall as a line of the callout font and aligned to the top, so it stands
        // beside the first line when the text wraps.
        h->addWidget(new SymbolView(QStringLiteral("exclamationmark.triangle"), orange,
                                    QFontMetrics(Style::callout()).height(), warning),
                     0, Qt::AlignTop);
        h->addWidget(
            leadingText(tx("建议先用安装脚本安装 Tavelko（装到 "
                           "~/.local/share/tavelko）再打开，不然自动更新和开机自动打开可能用不了。",
                           "Install Tavelko with its install script first (it goes to "
                           "~/.local/share/tavelko), or updates and Open at Login may not work."),
                        Style::callout(), Style::warningText(Style::paletteIsDark()), warning),
            1);
        root->addWidget(warning);
    }
}

QWidget* Welcome::buildSignedIn() {
    auto* section = new QWidget(this);
    section->setObjectName(QStringLiteral("signedIn"));
    auto* iv = vbox(section, 14);
    auto* line = hbox(nullptr, 6);
    // This stretch and the one after the text share the free width, which keeps symbol and text
    // together in the middle for a short or a long email.
    line->addStretch(1);
    line->addWidget(new SymbolView(QStringLiteral("checkmark.circle.fill"), brand(),
                                   QFontMetrics(Style::body()).height(), section),
                    0, Qt::AlignVCenter);
    m_signedInText = new QLabel(section);
    m_signedInText->setObjectName(QStringLiteral("signedInText"));
    QPalette brandText = m_signedInText->palette();
    // The :: is needed: the local palette has the same name and hides the function.
    brandText.setColor(QPalette::WindowText, ::brandText(Style::paletteIsDark()));
    m_signedInText->setPalette(brandText);
    line->addWidget(m_signedInText, 0, Qt::AlignVCenter);
    line->addStretch(1);
    iv->addLayout(line);
    auto* nextButton = prominentButton(tx("下一步", "Next"), section);
    nextButton->setObjectName(QStringLiteral("next"));
    connect(nextButton, &QAbstractButton::clicked, this, [this] { m_next(); });
    iv->addWidget(nextButton, 0, Qt::AlignHCenter);
    return section;
}

QWidget* Welcome::buildSignedOut() {
    auto* section = new QWidget(this);
    section->setObjectName(QStringLiteral("signedOut"));
    auto* ov = vbox(section, 14);
    // Made without a text, like the hint below: the words of both depend on whether a sign-in is
    // under way, and refresh fills them in.
    m_signIn = prominentButton(QString(), section);
    m_signIn->setObjectName(QStringLiteral("signIn"));
    connect(m_signIn, &QAbstractButton::clicked, this, [this] {
        // Noted before the browser opens, so the state is already set when the user turns to the
        // page. The button stays enabled meanwhile, and a second click opens the page again.
        m_state.setLinking(true);
        Desktop::shared().openUrl(Config::page(QStringLiteral("link-mac")));
    });
    ov->addWidget(m_signIn, 0, Qt::AlignHCenter);
    m_signInHint =
        wrappingText(QString(), Style::caption(), Style::secondary(), Qt::AlignHCenter, section);
    m_signInHint->setObjectName(QStringLiteral("signInHint"));
    ov->addWidget(m_signInHint);
    auto* skip = linkButton(tx("先不登录", "Skip for now"), section);
    skip->setObjectName(QStringLiteral("skip"));
    // The same function as for Next and for a completed sign-in, so its receiver is not told which
    // of them happened.
    connect(skip, &QAbstractButton::clicked, this, [this] { m_next(); });
    ov->addWidget(skip, 0, Qt::AlignHCenter);
    return section;
}

void Welcome::refresh() {
    const bool signedIn = m_state.token().has_value();
    // True only on the step from no token to a token: with m_hadToken false and a token present it
    // is true once, and on the next change m_hadToken is true and it is false. m_hadToken is
    // updated before m_next is called, so a change that comes during that call does not move on
    // twice. Signing out sets it back to false, and a later sign-in counts again.
    const bool arrived = signedIn && !m_hadToken;
    m_hadToken = signedIn;
    m_signedIn->setVisible(signedIn);
    m_signedOut->setVisible(!signedIn);
    const QString& email = m_state.email();
    // The token alone decides whether this counts as signed in; an empty email only shortens the
    // words.
    m_signedInText->setText(email.isEmpty() ? tx("已登录", "Signed in")
                                            : tx(QStringLiteral("已登录 ") + email,
                                                 QStringLiteral("Signed in as ") + email));
    const bool linking = m_state.linking();
    m_signIn->setText(linking ? tx("在浏览器里完成登录…", "Finish in your browser…")
                              : tx("登录", "Sign in"));
    m_signInHint->setText(linking ? tx("在网页上点“连接”，浏览器问要不要打开 Tavelko 时点“允许”。",
                                       "Click Connect on the page, then allow it to open Tavelko.")
                                  : tx("用你的 Tavelko 账号登录，录音会传到这个账号里。",
                                       "Recordings go to your Tavelko account."));
    // The sign-in completed while this step is shown: on to the check.
    if (arrived) m_next();
}

// ---- Done ----

Done::Done(AppState& state, std::function<void()> onFinish, QWidget* parent)
    : QWidget(parent), m_state(state), m_onFinish(std::move(onFinish)) {
    setObjectName(QStringLiteral("done"));
    auto* root = vbox(this, 14);
    root->addWidget(new SymbolView(QStringLiteral("checkmark.circle.fill"), brand(), 52, this), 0,
                    Qt::AlignHCenter);
    root->addWidget(centredTitle(tx("设置好了", "You're all set"), this));
    root->addLayout(tips());
    root->addStretch(1);
    root->addSpacing(4);

    m_atLogin = new QCheckBox(tx("开机时自动打开", "Open at login"), this);
    m_atLogin->setObjectName(QStringLiteral("atLogin"));
    // Ticked whatever the present setting is. Nothing is written until the button below is
    // clicked, so closing the window instead leaves the setting as it was.
    m_atLogin->setChecked(true);
    root->addWidget(m_atLogin, 0, Qt::AlignHCenter);
    auto* done = prominentButton(tx("完成", "Done"), this);
    done->setObjectName(QStringLiteral("finish"));
    connect(done, &QAbstractButton::clicked, this, &Done::finish);
    root->addWidget(done, 0, Qt::AlignHCenter);
}

// The layout is returned without a parent and the constructor's addLayout takes it over; the
// widgets in it are children of the page from the start.
QVBoxLayout* Done::tips() {
    auto* tips = vbox(nullptr, 10, {0, 4, 0, 4});
    const struct {
        const char* symbol;
        QString text;
    } list[] = {
        {"bell", tx("开会时，屏幕右上角会弹出提醒，点“开始录音”就行。",
                    "When a meeting starts, a reminder pops up in the top-right corner. Click "
                    "Record.")},
        {"stop.circle", tx("会开完 2 分钟后自动停止并上传，不用记着点。",
                           "Recording stops and uploads 2 minutes after the meeting ends.")},
        {"doc.text",
         tx("纪要好了会通知你。", "You'll get a notification when the notes are ready.")},
        {"menubar.rectangle",
         tx("Tavelko 在系统托盘里，随时可以手动开始录音。",
            "Tavelko lives in the system tray. You can start recording any time.")},
    };
    const int symbolSize = QFontMetrics(Style::callout()).height();
    for (const auto& tip : list) {
        auto* row = hbox(nullptr, 10);
        auto* frame = new QWidget(this);
        // The same width for each symbol's frame, so the texts of the rows begin at one x.
        frame->setFixedWidth(20);
        hbox(frame, 0)->addWidget(
            new SymbolView(QLatin1String(tip.symbol), brand(), symbolSize, frame), 0,
            Qt::AlignHCenter | Qt::AlignTop);
        row->addWidget(frame, 0, Qt::AlignTop);
        auto* text = leadingText(tip.text, Style::callout(), {}, this);
        text->setObjectName(QStringLiteral("tip"));
        row->addWidget(text, 1);
        tips->addLayout(row);
    }
    return tips;
}

void Done::finish() {
    const bool atLogin = m_atLogin->isChecked();
    // Written only when it differs: with the setting off, a ticked box turns it on and an unticked
    // one writes nothing. It comes before m_onFinish, which ends the onboarding and closes its
    // window.
    if (atLogin != m_state.launchAtLogin()) m_state.setLaunchAtLogin(atLogin);
    m_onFinish();
}

} // namespace OnboardingSteps
