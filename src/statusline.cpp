/*
 * Sets the label's text and remembers whether it is a failure, because showCount must not
 * overwrite one.
 */
#include "statusline.h"

void StatusLine::showProgress(const QString &text)
{
    failureShown = false;
    setText(text);
}

void StatusLine::showFailure(const QString &text)
{
    failureShown = true;
    setText(text);
}

void StatusLine::showHint(const QString &text)
{
    setText(text);
}

void StatusLine::showCount(int documents)
{
    if (!failureShown)
        setText(tr("  %n PDF(s)", nullptr, documents));
}
