// Qt back-end members of TFont; included inside the class in vcl/controls.h.
 public:
  // Takes over another font's values without counting as a change.
  void AssignSilently(const TFont& other);
