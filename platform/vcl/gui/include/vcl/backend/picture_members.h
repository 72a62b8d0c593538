// Qt back-end members of TPicture; included inside the class in
// vcl/extctrls.h.
 public:
  [[nodiscard]] int Width() const;
  [[nodiscard]] int Height() const;
  [[nodiscard]] const QImage* Image() const { return image_.get(); }

 private:
  std::unique_ptr<QImage> image_;
