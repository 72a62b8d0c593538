// Qt back-end members of TTimer; included inside the class in
// vcl/extctrls.h. An event is skipped while another handler runs.
 private:
  std::unique_ptr<QTimer> timer_;
