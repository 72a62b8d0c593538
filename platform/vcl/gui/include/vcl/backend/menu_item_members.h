// Qt back-end members of TMenuItem; included inside the class in vcl/menus.h.
 public:
  [[nodiscard]] QAction* Action() const { return action_; }

 private:
  void Changed();
  QAction* action_;
  QMenu* menu_ = nullptr;  // the menu that shows the children, when one does
