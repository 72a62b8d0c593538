// Qt back-end members of TWinControl; included inside the class in
// vcl/controls.h.
 public:
  TWinControl(TComponent* Owner, QWidget* widget);
  // The widget that children are placed on.
  [[nodiscard]] virtual QWidget* ClientWidget() const { return widget_; }

 private:
  void ChildFontParentChanged();
