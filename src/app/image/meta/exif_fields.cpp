// The EXIF field names of each directory kind, by tag number.
#include "app/image/meta/exif.h"

namespace app::image::meta::exif {

// Serves two directories: parse files IFD0 through this table and later the EXIF sub-IFD, both
// into the same map. A number present in both, such as 0x0112, keeps the sub-IFD's entry because
// that one is filed later. The three pointer rows use the constants that loadSubDir looks up; with
// a differing name it would find nothing, return without an error and leave that sub-directory
// unloaded.
const FieldTable& ExifFields() {
  // Initialized once, on the first call, even when several threads arrive together. Tag numbers
  // must be unique: std::map keeps one row of a repeated number and drops the other without a
  // diagnostic.
  static const FieldTable table = {
      // TIFF fields of IFD0
      {0x0100, "ImageWidth"},
      {0x0101, "ImageLength"},
      {0x0102, "BitsPerSample"},
      {0x0103, "Compression"},
      {0x0106, "PhotometricInterpretation"},
      {0x010E, "ImageDescription"},
      {0x010F, "Make"},
      {0x0110, "Model"},
      {0x0111, "StripOffsets"},
      {0x0112, "Orientation"},
      {0x0115, "SamplesPerPixel"},
      {0x0116, "RowsPerStrip"},
      {0x0117, "StripByteCounts"},
      {0x011A, "XResolution"},
      {0x011B, "YResolution"},
      {0x011C, "PlanarConfiguration"},
      {0x0128, "ResolutionUnit"},
      {0x012D, "TransferFunction"},
      {0x0131, "Software"},
      {0x0132, "DateTime"},
      {0x013B, "Artist"},
      {0x013E, "WhitePoint"},
      {0x013F, "PrimaryChromaticities"},
      {0x0211, "YCbCrCoefficients"},
      {0x0212, "YCbCrSubSampling"},
      {0x0213, "YCbCrPositioning"},
      {0x0214, "ReferenceBlackWhite"},
      {0x8298, "Copyright"},
      // pointers to the sub-directories
      {0x8769, kExifIFDPointer},
      {0x8825, kGPSInfoIFDPointer},
      {0xA005, kInteroperabilityIFDPointer},
      // EXIF sub-IFD
      {0x829A, "ExposureTime"},
      {0x829D, "FNumber"},
      {0x8822, "ExposureProgram"},
      {0x8824, "SpectralSensitivity"},
      {0x8827, "ISOSpeedRatings"},
      {0x8828, "OECF"},
      {0x9000, "ExifVersion"},
      {0x9003, "DateTimeOriginal"},
      {0x9004, "DateTimeDigitized"},
      {0x9101, "ComponentsConfiguration"},
      {0x9102, "CompressedBitsPerPixel"},
      {0x9201, "ShutterSpeedValue"},
      {0x9202, "ApertureValue"},
      {0x9203, "BrightnessValue"},
      {0x9204, "ExposureBiasValue"},
      {0x9205, "MaxApertureValue"},
      {0x9206, "SubjectDistance"},
      {0x9207, "MeteringMode"},
      {0x9208, "LightSource"},
      {0x9209, "Flash"},
      {0x920A, "FocalLength"},
      {0x9214, "SubjectArea"},
      {0x927C, "MakerNote"},
      {0x9286, "UserComment"},
      {0x9290, "SubSecTime"},
      {0x9291, "SubSecTimeOriginal"},
      {0x9292, "SubSecTimeDigitized"},
      {0xA000, "FlashpixVersion"},
      {0xA001, "ColorSpace"},
      {0xA002, "PixelXDimension"},
      {0xA003, "PixelYDimension"},
      {0xA004, "RelatedSoundFile"},
      {0xA20B, "FlashEnergy"},
      {0xA20C, "SpatialFrequencyResponse"},
      {0xA20E, "FocalPlaneXResolution"},
      {0xA20F, "FocalPlaneYResolution"},
      {0xA210, "FocalPlaneResolutionUnit"},
      {0xA214, "SubjectLocation"},
      {0xA215, "ExposureIndex"},
      {0xA217, "SensingMethod"},
      {0xA300, "FileSource"},
      {0xA301, "SceneType"},
      {0xA302, "CFAPattern"},
      {0xA401, "CustomRendered"},
      {0xA402, "ExposureMode"},
      {0xA403, "WhiteBalance"},
      {0xA404, "DigitalZoomRatio"},
      {0xA405, "FocalLengthIn35mmFilm"},
      {0xA406, "SceneCaptureType"},
      {0xA407, "GainControl"},
      {0xA408, "Contrast"},
      {0xA409, "Saturation"},
      {0xA40A, "Sharpness"},
      {0xA40B, "DeviceSettingDescription"},
      {0xA40C, "SubjectDistanceRange"},
      {0xA420, "ImageUniqueID"},
  };
  return table;
}

// Kept to these two numbers because IFD1 is filed into the same map after IFD0: a row for 0x0112
// here would let IFD1's Orientation replace the main image's. JpegThumbnail combines the two
// entries, so an offset of 500 and a length of 3000 select bytes 500 to 3499 of the TIFF data.
const FieldTable& ThumbFields() {
  static const FieldTable table = {
      {0x0201, kThumbJPEGInterchangeFormat},
      {0x0202, kThumbJPEGInterchangeFormatLength},
  };
  return table;
}

// A tag number has meaning only within its directory kind: 0x01 is GPSLatitudeRef here but
// InteroperabilityIndex in InteropFields, so the tables cannot be merged. The GPS prefix on each
// name keeps these entries apart from the other directories' in the shared map.
const FieldTable& GpsFields() {
  static const FieldTable table = {
      {0x00, "GPSVersionID"},       {0x01, "GPSLatitudeRef"},
      {0x02, "GPSLatitude"},        {0x03, "GPSLongitudeRef"},
      {0x04, "GPSLongitude"},       {0x05, "GPSAltitudeRef"},
      {0x06, "GPSAltitude"},        {0x07, "GPSTimeStamp"},
      {0x08, "GPSSatellites"},      {0x09, "GPSStatus"},
      {0x0A, "GPSMeasureMode"},     {0x0B, "GPSDOP"},
      {0x0C, "GPSSpeedRef"},        {0x0D, "GPSSpeed"},
      {0x0E, "GPSTrackRef"},        {0x0F, "GPSTrack"},
      {0x10, "GPSImgDirectionRef"}, {0x11, "GPSImgDirection"},
      {0x12, "GPSMapDatum"},        {0x13, "GPSDestLatitudeRef"},
      {0x14, "GPSDestLatitude"},    {0x15, "GPSDestLongitudeRef"},
      {0x16, "GPSDestLongitude"},   {0x17, "GPSDestBearingRef"},
      {0x18, "GPSDestBearing"},     {0x19, "GPSDestDistanceRef"},
      {0x1A, "GPSDestDistance"},    {0x1B, "GPSProcessingMethod"},
      {0x1C, "GPSAreaInformation"}, {0x1D, "GPSDateStamp"},
      {0x1E, "GPSDifferential"},
  };
  return table;
}

// Used last by parse, since the pointer to this directory, 0xA005, may be filed only once the EXIF
// sub-IFD has been loaded. Other numbers found there, such as 0x0002, are skipped by LoadTags.
const FieldTable& InteropFields() {
  static const FieldTable table = {{0x0001, "InteroperabilityIndex"}};
  return table;
}

}  // namespace app::image::meta::exif
