// Qt back-end members of TControl; included inside the class in
// vcl/controls.h. Each control owns one Qt widget.
 public:
  TControl(TComponent* Owner, QWidget* widget);
  Property<bool> ParentFont;

  // The Qt widget behind the control (for tests and the library itself).
  [[nodiscard]] QWidget* Widget() const { return widget_; }

 protected:
  virtual void ApplyFont();
  // Left and Top of a control are relative to its parent's client area; a
  // form overrides the geometry for its outer frame.
  virtual int GetLeft() const;
  virtual int GetTop() const;
  virtual int GetWidth() const;
  virtual int GetHeight() const;

  QWidget* widget_;

 private:
  bool parentFont_ = true;
