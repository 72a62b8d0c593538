// Qt back-end members of TPopupMenu; included inside the class in
// vcl/menus.h. Popup returns at once; the menu stays open until an item is
// chosen or it is dismissed.
 public:
  // Whether the menu is open now.
  [[nodiscard]] bool IsOpen() const;
  [[nodiscard]] QMenu* Menu() const { return menu_; }

 private:
  QMenu* menu_;
