#pragma once

// A check box that a click anywhere in its rectangle toggles, not only one on
// its box or its label: "Detect" is as large as the buttons beside it.

#include <QCheckBox>

class CheckBox : public QCheckBox {
public:
    using QCheckBox::QCheckBox;

protected:
    bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }
};
