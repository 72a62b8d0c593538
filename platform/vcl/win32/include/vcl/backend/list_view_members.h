// Win32 back-end members of TListView; included inside the class in
// vcl/comctrls.h.
 public:
  LRESULT Notify(NMHDR* header) override;

 protected:
  void HandleCreated() override;
