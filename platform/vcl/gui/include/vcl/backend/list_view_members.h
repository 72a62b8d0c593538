// Qt back-end members of TListView; included inside the class in
// vcl/comctrls.h.
 private:
  void SelectionChangedInView();
  void ContextMenuAt(int x, int y);
