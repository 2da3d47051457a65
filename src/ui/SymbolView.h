/*
 * Holds a symbol's name, colour and size and redraws from them; set swaps name and colour, while
 * the size stays as constructed.
 */
#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

// A fixed-size symbol (Style::symbol). Main thread.
class SymbolView final : public QWidget {
    Q_OBJECT
  public:
    SymbolView(QString name, QColor color, int size, QWidget* parent = nullptr);
    const QString& name() const { return m_name; }
    void set(QString name, QColor color);

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    QString m_name;
    QColor m_color;
    int m_size;
};
